// The entry points of the GTK module (halvard-counter-gtk.so), which the
// program loads only where a desktop is there to show something on: a
// headless agent never maps GTK's libraries.
#pragma once

#include "base/result.h"
#include "platform/ui.h"

namespace platform::linux_detail {

struct GtkModule {
  // True when a display exists and GTK initialised (once per process).
  bool (*available)() = nullptr;
  // A tray icon where a StatusNotifier host exists; nullptr (with the reason
  // said in a diagnostic line) otherwise.
  Tray* (*makeTray)() = nullptr;
  void (*messageBox)(const char* title, const char* text, bool error) = nullptr;
  bool (*askYesNo)(const char* title, const char* text) = nullptr;
  int (*systemDpi)() = nullptr;
};

// Loads the module beside the program (once); nullptr, with `why` set, when
// it cannot be loaded. The module is loaded with its symbols visible to
// modules loaded later (the browser engine's module uses its GTK helpers).
const GtkModule* gtkModule(std::string* why = nullptr);

}  // namespace platform::linux_detail

// What the module exports.
extern "C" const platform::linux_detail::GtkModule* hv_gtk_module();
