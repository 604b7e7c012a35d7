/*
 * Serves the app's own assets to WebKit under kAppScheme. register_app_scheme hands WebKit a heap
 * SchemeData holding the lookup, and WebKit passes it to serve_request for each request. A URI
 * that is not on the app host gets 403, a path the lookup does not find gets 404, and a found file
 * gets 200 with its content type and body.
 */
#include "shell/asset_scheme.h"

#include <memory>
#include <string>

#include "shell/gobject_ptr.h"

namespace quorvane {

namespace {

struct SchemeData {
  FileLookup lookup;
};

// Answers with an empty text/plain body of length 0, carrying only the given status and reason.
void finish_with_status(WebKitURISchemeRequest* request, int status, const char* reason) {
  static constexpr char kEmpty[] = "";
  auto stream = adopt_gobject(g_memory_input_stream_new_from_data(kEmpty, 0, nullptr));
  auto response = adopt_gobject(webkit_uri_scheme_response_new(stream.get(), 0));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_request(WebKitURISchemeRequest* request, gpointer user_data) {
  const auto& data = *static_cast<SchemeData*>(user_data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (uri == nullptr || !is_app_uri(uri)) {
    finish_with_status(request, 403, "Forbidden");
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string_view wanted = (path == nullptr || *path == '\0') ? "/" : path;
  auto file = data.lookup(wanted);
  if (!file) {
    finish_with_status(request, 404, "Not Found");
    return;
  }
  // The body moves into the stream's bytes, which free it once WebKit has read it.
  auto* body = new std::string(std::move(file->body));
  // The GBytes owns the heap string, and its free function deletes the string when the last
  // reference goes.
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer b) { delete static_cast<std::string*>(b); }, body);
  auto stream = adopt_gobject(g_memory_input_stream_new_from_bytes(bytes));
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  // The stream holds its own reference, so this one is dropped; the length was read before that.
  g_bytes_unref(bytes);
  auto response = adopt_gobject(webkit_uri_scheme_response_new(stream.get(), length));
  webkit_uri_scheme_response_set_content_type(response.get(), file->content_type.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, FileLookup lookup) {
  const std::string scheme(kAppScheme);
  // From here WebKit owns the SchemeData and deletes it through the destroy callback.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_request,
                                         new SchemeData{std::move(lookup)},
                                         [](gpointer d) { delete static_cast<SchemeData*>(d); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

bool is_app_uri(std::string_view uri) {
  // Exactly "quorvane://app" followed by the end, a path, a query or a fragment: a host such
  // as "app.example" or "app@evil" must not pass.
  const std::string prefix = std::string(kAppScheme) + "://" + std::string(kAppHost);
  if (uri.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    // Only the URI side is lower-cased, so the URI is matched case-insensitively against the
    // prefix exactly as it was built.
    if (g_ascii_tolower(uri[i]) != prefix[i]) return false;
  }
  if (uri.size() == prefix.size()) return true;
  const char next = uri[prefix.size()];
  return next == '/' || next == '?' || next == '#';
}

}  // namespace quorvane
