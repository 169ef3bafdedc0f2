// A GLib object reference that is dropped with its owner, for the Linux code that uses GLib (the
// platform layer and the GTK shell).
#pragma once

#include <glib-object.h>

#include <memory>

namespace tolvy::platform {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};

// Takes over a reference the caller owns (a "transfer full" return).
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

}  // namespace tolvy::platform
