/*
 * Maps connector states to one of three tray images, picks each image's badge colour and greying,
 * and builds the hover text from the application name and the state's label.
 */
#include "norvane/desktop/status_glance.h"

#include "norvane/desktop/app.h"

namespace norvane::desktop {

using controller::ConnectorState;

StatusIcon status_icon(ConnectorState state) {
  // Every enumerator is listed with no default, so each new state must be placed explicitly;
  // values outside the listed cases also reach the final NOT_CONNECTED return.
  switch (state) {
    case ConnectorState::CONNECTED:
      return StatusIcon::CONNECTED;
    case ConnectorState::PAIRING:
    case ConnectorState::RECONNECTING:
      return StatusIcon::CONNECTING;
    case ConnectorState::IDLE:
    case ConnectorState::WAITING:
    case ConnectorState::DISCONNECTED:
    case ConnectorState::STOPPED:
    case ConnectorState::ERROR:
      break;
  }
  return StatusIcon::NOT_CONNECTED;
}

StatusIconLook status_icon_look(StatusIcon icon) {
  switch (icon) {
    case StatusIcon::CONNECTED:
      return {.badge = {25, 135, 84}, .greyed = false};  // green
    case StatusIcon::CONNECTING:
      return {.badge = {255, 193, 7}, .greyed = false};  // amber
    case StatusIcon::NOT_CONNECTED:
      break;
  }
  return {.badge = {220, 53, 69}, .greyed = true};  // red on grey
}

std::string hover_text(ConnectorState state) {
  return std::string(APP_NAME) + "\n" + std::string(controller::state_label(state));
}

}  // namespace norvane::desktop
