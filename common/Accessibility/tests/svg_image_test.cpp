/*
 * Builds small SVG documents in memory, loads them at a chosen scale and checks the resulting
 * cairo image: its size, its pixels and the refusal of bad input. Most cases go through one helper
 * that sets the loader's scale, loads, and puts the scale back to 100, because the scale is a
 * shared setting and not an argument of the load. The name and DPI conversions are tested on their
 * own. The limits are checked from both sides, just over and exactly at the cap.
 */
#include "common/Accessibility/svg_image.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>

namespace {

// The attributes go in unchanged, so an empty string gives a well-formed document that declares no
// size.
std::string Svg(const std::string& size_attrs, const std::string& body = "") {
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" " + size_attrs + ">" + body + "</svg>";
}

std::unique_ptr<ui::ImageInfo> Load(const std::string& doc, int percent) {
  SetSvgScalePercent(percent);
  auto img = LoadSvgImage(reinterpret_cast<const uint8_t*>(doc.data()), doc.size());
  // Restored even when the load gave null, so later tests and direct calls to the loader run at
  // 100.
  SetSvgScalePercent(100);
  return img;
}

// CPU time of the whole process (the loader may use threads of its own): a
// bound on it holds on a busy machine, where wall time does not.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

uint32_t Pixel(const ui::ImageInfo& img, int x, int y) {
  // Cairo may hold back drawing, so the surface must be flushed before its memory is read
  // directly.
  cairo_surface_flush(img.bitmap);
  // The stride counts bytes and can be larger than four times the width. The row is therefore
  // found with a byte pointer, and only then read as 32-bit pixels.
  const uint8_t* row = cairo_image_surface_get_data(img.bitmap) + y * cairo_image_surface_get_stride(img.bitmap);
  return reinterpret_cast<const uint32_t*>(row)[x];
}

// The name must end in the suffix, dot included, in upper or lower case. A bare ".svg" counts,
// while ".svgz" and a suffix in the middle of the name do not.
TEST(SvgImage, NameTest) {
  struct Case {
    const char* name;
    bool want;
  } cases[] = {{"img/close.SVG", true}, {"img/close.svg", true}, {"a.svg", true}, {".svg", true},
               {"svg", false}, {"img/closesvg", false}, {"img/close.svgz", false},
               {"img/close.png", false}, {"img/a.svg.png", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSvgImageName(c.name), c.want);
  }
}

TEST(SvgImage, DpiToScalePercentRoundsLikeMulDiv) {
  EXPECT_EQ(DpiToScalePercent(96), 100);
  EXPECT_EQ(DpiToScalePercent(120), 125);
  EXPECT_EQ(DpiToScalePercent(144), 150);
  EXPECT_EQ(DpiToScalePercent(192), 200);
  EXPECT_EQ(DpiToScalePercent(97), 101);  // 101.04
  EXPECT_EQ(DpiToScalePercent(100), 104);  // 104.17
  // A DPI of 0 falls back to 100 %, where the plain formula would give an image of no size.
  EXPECT_EQ(DpiToScalePercent(0), 100);
}

TEST(SvgImage, SizeFollowsTheScale) {
  struct Case {
    const char* name;
    std::string doc;
    int percent;
    int want_w;
    int want_h;
  } cases[] = {
      {"24 at 100", Svg("width=\"24\" height=\"24\""), 100, 24, 24},
      {"24 at 125", Svg("width=\"24\" height=\"24\""), 125, 30, 30},
      {"24 at 150", Svg("width=\"24\" height=\"24\""), 150, 36, 36},
      {"16 at 125 truncates", Svg("width=\"16\" height=\"16\""), 125, 20, 20},
      {"15 at 125 truncates", Svg("width=\"15\" height=\"15\""), 125, 18, 18},
      {"banner at 150", Svg("width=\"560\" height=\"400\""), 150, 840, 600},
      {"viewBox only", Svg("viewBox=\"0 0 60 40\""), 150, 90, 60},
      {"logo at 300", Svg("width=\"80\" height=\"80\""), 300, 240, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto img = Load(c.doc, c.percent);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, c.want_w);
    EXPECT_EQ(img->height, c.want_h);
    EXPECT_TRUE(img->alpha);
    EXPECT_EQ(cairo_image_surface_get_width(img->bitmap), c.want_w);
    EXPECT_EQ(cairo_image_surface_get_format(img->bitmap), CAIRO_FORMAT_ARGB32);
  }
}

// A declared size cannot make the loader allocate without bound.
TEST(SvgImage, RefusesBrokenEmptyAndHugeDocuments) {
  // The size limits apply to the scaled result: a width of 3000 passes at 100 % but is 4500 at 150
  // %, over the cap of 4096. At the small end 0.5 is cut down to 0, and an image without pixels is
  // refused.
  struct Case {
    const char* name;
    std::string doc;
    int percent;
  } cases[] = {
      {"not xml", "this is not svg", 100},
      {"truncated", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\"", 100},
      {"zero size", Svg("width=\"0\" height=\"0\""), 100},
      {"no size at all", Svg(""), 100},
      {"rounds to zero", Svg("width=\"0.5\" height=\"0.5\""), 100},
      {"billion wide", Svg("width=\"1000000000\" height=\"10\""), 100},
      {"huge both", Svg("width=\"1e30\" height=\"1e30\""), 100},
      {"side over cap after scaling", Svg("width=\"3000\" height=\"10\""), 150},
      {"one past the side cap", Svg("width=\"4097\" height=\"1\""), 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = ProcessCpuTime();
    EXPECT_EQ(Load(c.doc, c.percent), nullptr);
    // A refusal must also be quick, which shows that the huge sizes are rejected before any work
    // in proportion to them is done.
    EXPECT_LT(ProcessCpuTime() - start, std::chrono::seconds(2));
  }
  // One byte over the limit on the document's length, which is separate from the limit on the
  // image's sides.
  std::string big(kMaxSvgBytes + 1, ' ');
  EXPECT_EQ(LoadSvgImage(reinterpret_cast<const uint8_t*>(big.data()), big.size()), nullptr);
  EXPECT_EQ(LoadSvgImage(nullptr, 0), nullptr);
  // Exactly at the side cap is still accepted, so the comparison must not refuse equality.
  EXPECT_NE(Load(Svg("width=\"4096\" height=\"16\""), 100), nullptr);
}

TEST(SvgImage, KeepsTransparencyAndPremultipliedPixels) {
  // Left half transparent, right half half-transparent red.
  auto img = Load(Svg("width=\"20\" height=\"10\"",
                      "<rect x=\"10\" y=\"0\" width=\"10\" height=\"10\" fill=\"#FF0000\" fill-opacity=\"0.5\"/>"),
                  150);
  ASSERT_NE(img, nullptr);
  // The scaled image is 30 by 15 and the red starts at column 15, so column 2 is untouched. The
  // whole pixel must be 0, colour as well as alpha.
  EXPECT_EQ(Pixel(*img, 2, 2), 0u);
  uint32_t p = Pixel(*img, 25, 7);
  int a = p >> 24, r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF;
  // Half of 255 is 127.5, and the tolerance of 2 allows for rounding. Red that was not multiplied
  // by alpha would be 255 and fail the next check.
  EXPECT_NEAR(a, 128, 2);
  EXPECT_NEAR(r, 128, 2);  // premultiplied: red scaled by alpha
  EXPECT_EQ(g, 0);
}

}  // namespace
