#pragma once
// The macOS front end of the desktop application: the menu-bar application
// over AppKit, and the modal alert of a second launch.
#include <memory>

#include "norvane/desktop/application.h"
#include "norvane/desktop/menubar_platform.h"

namespace norvane::desktop::macos {

/// The menu-bar platform over AppKit. Main thread only.
std::unique_ptr<MenuBarPlatform> make_appkit_platform();

/// The window of that platform: content rectangle `content`, titled, closable
/// and miniaturisable, not released on close, centred once.
std::unique_ptr<NativeWindow> make_appkit_window(const Frame& content, std::string_view title);

/// The front end that `run_application` runs on macOS.
FrontEnd appkit_front_end();

}  // namespace norvane::desktop::macos
