/*
 * Resolves the chosen presence against whether a tray host exists, and picks the response to a
 * second launch from the face now shown.
 */
#include "norvane/desktop/presence.h"

#include <string>

#include "norvane/desktop/app.h"

namespace norvane::desktop {

Presence presence_now(Presence chosen, bool tray_available) {
  if (chosen != Presence::AUTOMATIC) return chosen;
  return tray_available ? Presence::TRAY_ICON : Presence::WINDOW;
}

SecondLaunchResponse respond_to_second_launch(Presence shown) {
  if (shown == Presence::TRAY_ICON) return {.raise_window = false, .notice = running_in_tray_notice()};
  // Any face other than TRAY_ICON raises the window, including an AUTOMATIC that was never
  // resolved.
  return {.raise_window = true, .notice = std::nullopt};
}

Notification running_in_tray_notice() {
  return {std::string(APP_NAME), "Already running",
          "Norvane Connector is running in the system tray: click its icon for the status and the menu."};
}

}  // namespace norvane::desktop
