#include "app/tray_art.h"

#include <gtest/gtest.h>

#include <wx/image.h>

#include "x_display.h"

namespace velquarin::app {
namespace {

class TrayArtIntegration : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(test::startToolkitOnPrivateDisplay()) << "no Xvfb display"; }
};

void expectColour(const wxColour& c, int r, int g, int b) {
  EXPECT_EQ(c.Red(), r);
  EXPECT_EQ(c.Green(), g);
  EXPECT_EQ(c.Blue(), b);
}

TEST(TrayArt, LevelColourRunsFromRedToGreenAndClamps) {
  expectColour(levelColour(0), 220, 70, 70);
  expectColour(levelColour(1), 60, 180, 90);
  expectColour(levelColour(0.5), 140, 125, 80);
  EXPECT_EQ(levelColour(2), levelColour(1));
  EXPECT_EQ(levelColour(-0.5), levelColour(0));
  expectColour(hearingColour(), 60, 130, 246);
  expectColour(processingColour(), 235, 160, 30);
  expectColour(neutralColour(), 90, 90, 90);
}

// Pixels of the 16-pixel glyph: the capsule spans x 5.6..10.4, y 0.96..9.6;
// the holder's sides stand at x 4.16 and 11.84 (pen width 1) from y 9.6 to
// 12.16; the stem at x 7.5..8.5 to y 14.4; the base x 4.64..11.36, y 14.4..15.4.
TEST_F(TrayArtIntegration, ActiveGlyphSitsOnATransparentSquareWithoutAStrike) {
  const wxImage image = drawMicBitmap(16, true, hearingColour()).ConvertToImage();
  ASSERT_TRUE(image.HasAlpha());
  ASSERT_EQ(image.GetWidth(), 16);
  EXPECT_EQ(image.GetAlpha(8, 5), 255);  // inside the capsule
  EXPECT_EQ(image.GetRed(8, 5), 60);
  EXPECT_EQ(image.GetBlue(8, 5), 246);
  EXPECT_GT(image.GetAlpha(8, 13), 100);  // the stem, half on this pixel column
  EXPECT_GT(image.GetAlpha(8, 14), 100);  // the base, 0.6 of this row
  EXPECT_EQ(image.GetAlpha(8, 11), 0);    // inside the holder, under the capsule
  for (int y = 0; y < 16; ++y) {
    for (int x : {0, 1, 2, 3, 14, 15}) EXPECT_EQ(image.GetAlpha(x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(image.GetAlpha(1, 1), 0);  // where the strike would begin
}

TEST_F(TrayArtIntegration, InactiveGlyphIsStruckThroughInItsOwnColour) {
  const wxImage image = drawMicBitmap(16, false, *wxBLACK).ConvertToImage();
  ASSERT_TRUE(image.HasAlpha());
  // On the diagonal outside the glyph the strike is opaque black...
  EXPECT_EQ(image.GetAlpha(2, 2), 255);
  EXPECT_EQ(image.GetRed(2, 2), 0);
  EXPECT_EQ(image.GetAlpha(13, 13), 255);
  // ...its core crosses the capsule in black, and beside it a band is cut
  // out of the capsule (partly, by distance), while the rest stays solid.
  EXPECT_EQ(image.GetAlpha(6, 6), 255);
  EXPECT_EQ(image.GetRed(6, 6), 0);
  EXPECT_GT(image.GetAlpha(8, 6), 0);
  EXPECT_LT(image.GetAlpha(8, 6), 200);
  EXPECT_EQ(image.GetAlpha(9, 4), 255);
  // Far from both, still transparent.
  EXPECT_EQ(image.GetAlpha(15, 0), 0);
  EXPECT_EQ(image.GetAlpha(0, 15), 0);
}

TEST_F(TrayArtIntegration, IconsComeInTheRequestedSize) {
  const wxIcon icon = makeMicIcon(16, true);
  EXPECT_TRUE(icon.IsOk());
  EXPECT_EQ(icon.GetWidth(), 16);
  EXPECT_EQ(drawMicBitmap(32, false, *wxBLACK).GetHeight(), 32);
}

}  // namespace
}  // namespace velquarin::app
