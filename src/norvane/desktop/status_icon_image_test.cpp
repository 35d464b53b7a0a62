#include "norvane/desktop/status_icon_image.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace norvane::desktop {
namespace {

using Pixel = std::array<std::uint8_t, 4>;

Pixel opaque(Rgb colour) { return {colour.red, colour.green, colour.blue, 255}; }

TEST(StatusIconImage, DrawsTheDiscTheLetterAndTheStatesBadge) {
  constexpr Pixel BLUE{13, 110, 253, 255};
  // The branding blue greyed and lightened.
  constexpr Pixel GREY{151, 151, 151, 255};
  constexpr Pixel WHITE{255, 255, 255, 255};
  constexpr Pixel CLEAR{0, 0, 0, 0};
  const struct {
    StatusIcon icon;
    Pixel disc;
  } cases[] = {
      {StatusIcon::CONNECTED, BLUE},
      {StatusIcon::CONNECTING, BLUE},
      {StatusIcon::NOT_CONNECTED, GREY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.icon));
    const IconImage image = draw_status_icon(c.icon, 64);
    ASSERT_EQ(image.pixels.size(), 64U * 64U);
    EXPECT_EQ(image.at(0, 0), CLEAR);
    EXPECT_EQ(image.at(63, 0), CLEAR);
    EXPECT_EQ(image.at(10, 32), c.disc);    // the disc, left of the letter
    EXPECT_EQ(image.at(19, 32), WHITE);     // the letter's stroke
    EXPECT_EQ(image.at(43, 31), c.disc);    // the letter's opening
    EXPECT_EQ(image.at(49, 49), opaque(status_icon_look(c.icon).badge));
    EXPECT_EQ(image.at(49, 36), WHITE);     // the ring around the badge
  }
}

TEST(StatusIconImage, SmallSizesKeepTheShapeAndSmoothTheEdges) {
  const IconImage image = draw_status_icon(StatusIcon::CONNECTED, 16);
  ASSERT_EQ(image.pixels.size(), 16U * 16U);
  EXPECT_EQ(image.at(0, 0)[3], 0);
  EXPECT_EQ(image.at(2, 8)[3], 255);
  // The disc's rim lies across pixels: partly covered, partly transparent.
  bool smoothed = false;
  for (const auto& pixel : image.pixels) smoothed = smoothed || (pixel[3] > 0 && pixel[3] < 255);
  EXPECT_TRUE(smoothed);
  EXPECT_THROW((void)draw_status_icon(StatusIcon::CONNECTED, 4), std::invalid_argument);
}

}  // namespace
}  // namespace norvane::desktop
