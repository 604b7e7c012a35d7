// Small owners for the GLib/GObject handles the desktop shell holds.
//
// Every GObject reference the shell keeps lives in a GObjectPtr, every g_malloc'ed string in
// a GCharPtr, every GError in a GErrorPtr, every main context in a GMainContextPtr and every
// source in a GSourcePtr, so no code path forgets an unref. Main thread only, like the objects
// themselves; main contexts and sources, which GLib lets any thread use, excepted.
#pragma once

#include <memory>

#include <glib-object.h>
#include <glib.h>

namespace quorvane {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

// Owns one reference to a GObject of type T (T is the C struct type, e.g. WebKitWebView).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes ownership of a reference the caller already holds (a "transfer full" return).
template <class T>
GObjectPtr<T> adopt_gobject(T* object) {
  return GObjectPtr<T>(object);
}

// Adds a reference and owns it (for "transfer none" returns that must outlive their source).
template <class T>
GObjectPtr<T> ref_gobject(T* object) {
  if (object != nullptr) g_object_ref(object);
  return GObjectPtr<T>(object);
}

struct GFree {
  void operator()(gpointer memory) const { g_free(memory); }
};
using GCharPtr = std::unique_ptr<gchar, GFree>;

struct GErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GMainContextUnref {
  void operator()(GMainContext* context) const {
    if (context != nullptr) g_main_context_unref(context);
  }
};
using GMainContextPtr = std::unique_ptr<GMainContext, GMainContextUnref>;

// Owns one reference to a source; destroying the owner does not detach the source from its
// context (g_source_destroy does).
struct GSourceUnref {
  void operator()(GSource* source) const {
    if (source != nullptr) g_source_unref(source);
  }
};
using GSourcePtr = std::unique_ptr<GSource, GSourceUnref>;

}  // namespace quorvane
