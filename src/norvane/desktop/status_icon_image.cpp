#include "norvane/desktop/status_icon_image.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace norvane::desktop {
namespace {

// The drawing is laid out on a 64 × 64 grid, as the Qt tray's images are.
constexpr double GRID = 64.0;
constexpr double DISC_RADIUS = 26.0;
constexpr double LETTER_OUTER = 15.0;
constexpr double LETTER_INNER = 9.0;
// The letter's opening: this far either side of the disc's rightward axis.
constexpr double LETTER_GAP_RADIANS = std::numbers::pi / 4;
constexpr double BADGE_CENTRE = 49.0;
constexpr double BADGE_RADIUS = 11.5;
constexpr double BADGE_RING = 3.0;
constexpr Rgb BRANDING{13, 110, 253};
constexpr Rgb WHITE{255, 255, 255};
// Samples per pixel along each axis.
constexpr int SAMPLES = 4;

struct Colour {
  Rgb rgb;
  bool opaque = false;
};

// Lighter than the plain grey value, so that a greyed icon reads as off.
Rgb greyed(Rgb colour) {
  const int grey = (colour.red * 11 + colour.green * 16 + colour.blue * 5) / 32;
  const auto light = static_cast<std::uint8_t>(grey + (255 - grey) / 3);
  return {light, light, light};
}

// The colour at a point of the grid.
Colour colour_at(double x, double y, const StatusIconLook& look) {
  const double badge = std::hypot(x - BADGE_CENTRE, y - BADGE_CENTRE);
  if (badge <= BADGE_RADIUS) return {look.badge, true};
  if (badge <= BADGE_RADIUS + BADGE_RING) return {WHITE, true};
  const double centre = GRID / 2;
  const double distance = std::hypot(x - centre, y - centre);
  if (distance > DISC_RADIUS) return {};
  const bool in_letter = distance >= LETTER_INNER && distance <= LETTER_OUTER &&
                         std::abs(std::atan2(y - centre, x - centre)) > LETTER_GAP_RADIANS;
  if (in_letter) return {WHITE, true};
  return {look.greyed ? greyed(BRANDING) : BRANDING, true};
}

}  // namespace

IconImage draw_status_icon(StatusIcon icon, int size) {
  if (size < 8) throw std::invalid_argument("an icon needs at least 8 pixels a side");
  const StatusIconLook look = status_icon_look(icon);
  IconImage image{.size = size, .pixels = {}};
  image.pixels.reserve(static_cast<std::size_t>(size) * static_cast<std::size_t>(size));
  const double scale = GRID / size;
  for (int row = 0; row < size; ++row) {
    for (int column = 0; column < size; ++column) {
      // The average of the samples' colours, weighted by their coverage.
      int covered = 0;
      int red = 0;
      int green = 0;
      int blue = 0;
      for (int sy = 0; sy < SAMPLES; ++sy) {
        for (int sx = 0; sx < SAMPLES; ++sx) {
          const double x = (column + (sx + 0.5) / SAMPLES) * scale;
          const double y = (row + (sy + 0.5) / SAMPLES) * scale;
          const Colour colour = colour_at(x, y, look);
          if (!colour.opaque) continue;
          ++covered;
          red += colour.rgb.red;
          green += colour.rgb.green;
          blue += colour.rgb.blue;
        }
      }
      if (covered == 0) {
        image.pixels.push_back({0, 0, 0, 0});
        continue;
      }
      const auto mean = [covered](int sum) { return static_cast<std::uint8_t>((sum + covered / 2) / covered); };
      const auto alpha = static_cast<std::uint8_t>((covered * 255 + SAMPLES * SAMPLES / 2) / (SAMPLES * SAMPLES));
      image.pixels.push_back({mean(red), mean(green), mean(blue), alpha});
    }
  }
  return image;
}

}  // namespace norvane::desktop
