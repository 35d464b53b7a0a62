#pragma once
// A user notification as every front end posts it: the macOS notification
// centre, the tray's message balloon or the desktop's notification service.
#include <string>

namespace norvane::desktop {

/// A user notification.
struct Notification {
  std::string title;
  std::string subtitle;
  std::string message;
  friend bool operator==(const Notification&, const Notification&) = default;
};

}  // namespace norvane::desktop
