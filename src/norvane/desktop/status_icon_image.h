#pragma once
// The tray icon's three images drawn without a toolkit or an image file, for
// a front end that has no image library of its own (the Win32 tray): the
// branding disc with a "C", greyed when the bridge is not up, and the state's
// badge in the lower-right quarter, as status_glance.h describes them.
#include <array>
#include <cstdint>
#include <vector>

#include "norvane/desktop/status_glance.h"

namespace norvane::desktop {

/// A square image of straight (not premultiplied) RGBA pixels, rows top to bottom.
struct IconImage {
  int size = 0;
  std::vector<std::array<std::uint8_t, 4>> pixels;

  [[nodiscard]] const std::array<std::uint8_t, 4>& at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y * size + x)];
  }
};

/// The image for `icon` at `size` × `size` pixels (at least 8), its edges
/// smoothed.
[[nodiscard]] IconImage draw_status_icon(StatusIcon icon, int size);

}  // namespace norvane::desktop
