#pragma once
// Where the application shows itself on a desktop with or without a system
// tray, how it follows a tray host that comes or goes, and what it does when
// a second launch asks it to come to the front. The tray adapters (Qt, Win32)
// ask these and only carry out the answer.
#include <optional>

#include "norvane/desktop/notification.h"

namespace norvane::desktop {

/// The application's face.
enum class Presence {
  AUTOMATIC,  ///< the tray icon while the desktop has a tray host, else the window; followed as hosts come and go
  TRAY_ICON,  ///< the tray icon only
  WINDOW,     ///< the status window only
};

/// The face to show now: a fixed choice stays; AUTOMATIC becomes the tray
/// icon while a tray host exists and the window otherwise.
[[nodiscard]] Presence presence_now(Presence chosen, bool tray_available);

/// What the running instance does when a second launch asks it to come forward.
struct SecondLaunchResponse {
  /// Show the window (restored, raised and focused), clearing any earlier hide.
  bool raise_window = false;
  /// A notice to post instead.
  std::optional<Notification> notice;
  friend bool operator==(const SecondLaunchResponse&, const SecondLaunchResponse&) = default;
};

/// With the window as the face (`shown` WINDOW), it is brought back; with
/// the tray icon, whose menu cannot be opened for the user, a notice says
/// where the application is.
[[nodiscard]] SecondLaunchResponse respond_to_second_launch(Presence shown);

/// The notice of a second launch while the tray icon is the face.
[[nodiscard]] Notification running_in_tray_notice();

}  // namespace norvane::desktop
