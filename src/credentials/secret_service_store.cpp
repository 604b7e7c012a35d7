#include "credentials/secret_service_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quorvane {
namespace {

// The item schema: one item per account, found by its target name and user name.
const SecretSchema kSchema = {
    "legal.quorvane.app.Credential",
    SECRET_SCHEMA_NONE,
    {
        {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr const char* kContentType = "application/octet-stream";

struct GErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct SecretValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

struct ItemListFree {
  void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

// A GCancellable that a timer thread cancels once `limit` has passed, so a call that waits
// on the service (an unlock prompt nobody answers, a service that hangs) ends in bounded time.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
    timer_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!done_changed_.wait_for(lock, limit, [this] { return done_; })) {
        expired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_all();
    timer_.join();
  }

  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() {
    std::lock_guard lock(mutex_);
    return expired_;
  }

 private:
  std::unique_ptr<GCancellable, GObjectUnref> cancellable_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  bool expired_ = false;
  std::thread timer_;
};

class SecretServiceStore final : public CredentialStore {
 public:
  explicit SecretServiceStore(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  // Searches rather than looks up: libsecret's lookup answers "nothing" without an error
  // when the item exists in a keyring that stays locked (an unlock prompt that was dismissed
  // or could not be shown), and that must never read as "no such entry".
  StoreRead read(std::string_view account) override {
    StoreRead result;
    Deadline deadline(timeout_);
    auto items = search(account, deadline,
                        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                       SECRET_SEARCH_LOAD_SECRETS));
    if (items.failure) {
      result.status = StoreRead::Status::kFailed;
      result.failure = std::move(*items.failure);
      return result;
    }
    if (!items.list) return result;  // no such item: kNoEntry
    for (GList* node = items.list.get(); node != nullptr; node = node->next) {
      SecretValuePtr value(secret_item_get_secret(SECRET_ITEM(node->data)));
      if (!value) continue;
      gsize length = 0;
      const auto* bytes =
          reinterpret_cast<const std::uint8_t*>(secret_value_get(value.get(), &length));
      result.status = StoreRead::Status::kFound;
      if (bytes != nullptr) result.secret.assign(bytes, bytes + length);
      return result;
    }
    result.status = StoreRead::Status::kFailed;
    result.failure = locked();
    return result;
  }

  std::optional<StoreFailure> write(std::string_view account,
                                    const std::vector<std::uint8_t>& secret) override {
    Deadline deadline(timeout_);
    if (auto failure = connect(deadline)) return failure;
    const std::string user(account);
    const std::string target = credential_target(account);
    // secret_value_new copies the bytes; it needs a pointer even for an empty secret.
    static const char kNothing = 0;
    const char* data = secret.empty() ? &kNothing : reinterpret_cast<const char*>(secret.data());
    SecretValuePtr value(secret_value_new(data, static_cast<gssize>(secret.size()), kContentType));
    GError* raw_error = nullptr;
    const gboolean stored = secret_password_store_binary_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, target.c_str(), value.get(), deadline.cancellable(),
        &raw_error, "target", target.c_str(), "user", user.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (error) return classify(*error, deadline);
    if (!stored) return StoreFailure{StoreFailure::Kind::kFailed, "the item was not stored"};
    return std::nullopt;
  }

  std::optional<StoreFailure> remove(std::string_view account) override {
    Deadline deadline(timeout_);
    if (auto failure = connect(deadline)) return failure;
    const std::string user(account);
    const std::string target = credential_target(account);
    GError* raw_error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(&kSchema, deadline.cancellable(), &raw_error, "target",
                                   target.c_str(), "user", user.c_str(), nullptr);
    ErrorPtr error(raw_error);
    if (error) return classify(*error, deadline);
    if (removed) return std::nullopt;
    // Nothing removed: either there is no such item, or it sits in a keyring that stayed
    // locked, which libsecret does not report as an error.
    auto items = search(account, deadline, SECRET_SEARCH_ALL);
    if (items.failure) return items.failure;
    if (items.list) return locked();
    return StoreFailure{StoreFailure::Kind::kNoEntry, {}};
  }

 private:
  // Reaches the session bus first, so that a missing bus is told apart from a failing
  // service. The connection is shared with libsecret (GLib caches it per process); it must
  // not end the process when the bus goes away.
  static std::optional<StoreFailure> connect(Deadline& deadline) {
    GError* raw_error = nullptr;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, deadline.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (error || !bus) {
      if (deadline.expired()) return timed_out(deadline);
      return StoreFailure{StoreFailure::Kind::kUnreachable,
                          error ? error->message : "no session bus"};
    }
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    return std::nullopt;
  }

  // The items of one account, or why the search failed.
  struct Items {
    std::unique_ptr<GList, ItemListFree> list;
    std::optional<StoreFailure> failure;
  };

  Items search(std::string_view account, Deadline& deadline, SecretSearchFlags flags) const {
    Items items;
    if (auto failure = connect(deadline)) {
      items.failure = std::move(failure);
      return items;
    }
    GError* raw_error = nullptr;
    std::unique_ptr<SecretService, GObjectUnref> service(
        secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &raw_error));
    ErrorPtr error(raw_error);
    if (error || !service) {
      items.failure = error ? classify(*error, deadline)
                            : StoreFailure{StoreFailure::Kind::kUnreachable, "no Secret Service"};
      return items;
    }
    const std::string user(account);
    const std::string target = credential_target(account);
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
        secret_attributes_build(&kSchema, "target", target.c_str(), "user", user.c_str(), nullptr),
        &g_hash_table_unref);
    raw_error = nullptr;
    items.list.reset(secret_service_search_sync(service.get(), &kSchema, attributes.get(), flags,
                                                deadline.cancellable(), &raw_error));
    error.reset(raw_error);
    if (error) items.failure = classify(*error, deadline);
    return items;
  }

  static StoreFailure locked() {
    return StoreFailure{StoreFailure::Kind::kUnreachable,
                        "the keyring that holds the entry is locked"};
  }

  static StoreFailure timed_out(const Deadline&) {
    return StoreFailure{StoreFailure::Kind::kUnreachable,
                        "the Secret Service did not answer in time"};
  }

  StoreFailure classify(const GError& error, Deadline& deadline) const {
    if (deadline.expired() || g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return timed_out(deadline);
    }
    const bool unreachable =
        (error.domain == G_DBUS_ERROR &&
         (error.code == G_DBUS_ERROR_SERVICE_UNKNOWN ||
          error.code == G_DBUS_ERROR_NAME_HAS_NO_OWNER || error.code == G_DBUS_ERROR_NO_SERVER ||
          error.code == G_DBUS_ERROR_DISCONNECTED || error.code == G_DBUS_ERROR_NO_REPLY ||
          error.code == G_DBUS_ERROR_TIMEOUT || error.code == G_DBUS_ERROR_TIMED_OUT)) ||
        g_error_matches(&error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
        g_error_matches(&error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED);
    return StoreFailure{
        unreachable ? StoreFailure::Kind::kUnreachable : StoreFailure::Kind::kFailed,
        error.message != nullptr ? error.message : ""};
  }

  std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_store(std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceStore>(timeout);
}

}  // namespace quorvane
