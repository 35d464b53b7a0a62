#pragma once
// The connector's state at a glance, without opening a menu: which of three
// icon images the tray shows and the text that hovering over it shows. Every
// tray adapter (Qt, Win32) draws from these; none decides on its own.
#include <cstdint>
#include <string>

#include "norvane/controller/connector_state.h"

namespace norvane::desktop {

/// The three icon images.
enum class StatusIcon {
  CONNECTED,      ///< the bridge is up
  CONNECTING,     ///< pairing, or reconnecting after a drop
  NOT_CONNECTED,  ///< never paired, refused, stopped or failed
};

/// The image for `state`.
[[nodiscard]] StatusIcon status_icon(controller::ConnectorState state);

/// An opaque colour.
struct Rgb {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

/// How an image differs from the branding image: a filled badge disc in the
/// lower-right quarter, and for a bridge that is not up the branding greyed,
/// so that the three differ in more than the badge's hue.
struct StatusIconLook {
  Rgb badge;
  bool greyed = false;
  friend bool operator==(const StatusIconLook&, const StatusIconLook&) = default;
};

[[nodiscard]] StatusIconLook status_icon_look(StatusIcon icon);

/// The icon's hover text: the application's name, then on a second line the
/// state's status label ("Norvane Connector\nStatus: connected ✓").
[[nodiscard]] std::string hover_text(controller::ConnectorState state);

}  // namespace norvane::desktop
