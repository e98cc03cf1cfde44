// Skin loading: the archive, the layout builder, layout, images and drawing.
#include <cairo.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/ui/container.h"
#include "platform/ui/image_cache.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/rotate_animate.h"
#include "platform/ui/skin_archive.h"
#include "platform/ui/skin_builder.h"
#include "platform/ui/tab_layout.h"
#include "platform/ui/test_driver.h"
#include "platform/ui/tests/ui_test_helper.h"

namespace {

TEST(SkinArchive, ReadsMembersAndRefusesBadInput) {
  // MakeZip takes a map, so a.xml is the first member in the archive whatever order is written
  // here.
  std::vector<uint8_t> zip = uitest::MakeZip({{"a.xml", "hello"}, {"img/b.png", std::string(1000, 'x')}});
  ui::SkinArchive archive;
  ASSERT_TRUE(archive.Open(zip.data(), zip.size()));
  std::vector<uint8_t> out;
  ASSERT_TRUE(archive.ReadFile("a.xml", &out));
  EXPECT_EQ(std::string(out.begin(), out.end()), "hello");
  EXPECT_TRUE(archive.ReadFile("img/b.png", &out));
  EXPECT_EQ(out.size(), 1000u);
  EXPECT_FALSE(archive.ReadFile("missing", &out));
  EXPECT_EQ(archive.List().size(), 2u);

  // Corrupting the deflated data is caught by the CRC, not returned.
  std::vector<uint8_t> bad = zip;
  // The first local header takes 30 bytes and the name a.xml another 5. MakeZip adds no extra
  // field, so the data starts at byte 35 and byte 40 falls inside it.
  bad[40] ^= 0xFF;
  ui::SkinArchive broken;
  // Open may refuse the damaged archive or accept it; once it accepts, reading the member has to
  // fail.
  if (broken.Open(bad.data(), bad.size())) { EXPECT_FALSE(broken.ReadFile("a.xml", &out)); }

  ui::SkinArchive junk;
  const uint8_t garbage[] = "not a zip at all";
  EXPECT_FALSE(junk.Open(garbage, sizeof(garbage)));
  // A zip keeps its directory and the record that locates it at the end, so half the bytes have
  // lost what a reader looks for first.
  std::vector<uint8_t> cut(zip.begin(), zip.begin() + zip.size() / 2);
  EXPECT_FALSE(junk.Open(cut.data(), cut.size()));
}

TEST(SkinArchive, OversizedMemberIsRefusedBeforeAllocation) {
  // One byte over the limit. Zeros deflate to very little, so the archive itself stays small and
  // Open accepts it; the refusal has to come from ReadFile, with the output left empty.
  std::string big(ui::SkinArchive::kMaxFileBytes + 1, '\0');
  std::vector<uint8_t> zip = uitest::MakeZip({{"big", big}});
  ui::SkinArchive archive;
  ASSERT_TRUE(archive.Open(zip.data(), zip.size()));
  std::vector<uint8_t> out;
  EXPECT_FALSE(archive.ReadFile("big", &out));
  EXPECT_TRUE(out.empty());
}

TEST(SkinBuilder, Errors) {
  struct Case {
    const char* name;
    std::string xml;
    const char* want_error;
  } cases[] = {
      {"not xml", "<Window", "skin XML"},
      {"no window", "<Other/>", "no Window"},
      {"no root", "<Window size=\"1,1\"><Font id=\"0\"/></Window>", "no root"},
      {"unknown class", "<Window><VerticalLayout><Bogus/></VerticalLayout></Window>", "unknown control class: Bogus"},
      {"leaf with children", "<Window><Label><Label/></Label></Window>", "cannot hold children"},
      {"too deep",
       "<Window>" + [] { std::string s; for (int i = 0; i < 70; ++i) s += "<Container>"; for (int i = 0; i < 70; ++i) s += "</Container>"; return s; }() + "</Window>",
       "too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The creator and the window info are null, so each error has to be reached without them. Only
    // a fragment of the message is compared, which leaves its wording free to change around that
    // fragment.
    EXPECT_EQ(ui::SkinBuilder::Build(c.xml, nullptr, nullptr, &error), nullptr);
    EXPECT_NE(error.find(c.want_error), std::string::npos) << error;
  }
}

TEST(SkinBuilder, WindowFontsAndCustomClasses) {
  // The text starts with a UTF-8 byte order mark ahead of the XML declaration, and Build has to
  // accept it.
  std::string xml =
      "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
      "<Window size=\"580,420\" caption=\"0,0,0,400\" bktrans=\"true\">"
      "<Font id=\"2\" name=\"Microsoft YaHei\" size=\"16\" bold=\"true\"/>"
      "<VerticalLayout><Spin name=\"s\" interval=\"30\"/><Label name=\"l\" text=\"中文\"/></VerticalLayout></Window>";
  ui::SkinWindowInfo info;
  std::string error;
  auto root = ui::SkinBuilder::Build(
      xml, [](const std::string& cls) -> std::unique_ptr<ui::Control> {
        // Null for every class but Spin; the VerticalLayout and the Label in the same skin still
        // have to be built.
        if (cls != "Spin") return nullptr;
        auto r = std::make_unique<ui::RotateAnimate>();
        // Differs from the 30 in the skin on purpose: reading 30 at the end shows that attributes
        // are applied after the creator returns.
        r->set_interval_ms(50);
        return r;
      },
      &info, &error);
  ASSERT_NE(root, nullptr) << error;
  EXPECT_EQ(info.size.cx, 580);
  EXPECT_EQ(info.caption.bottom, 400);
  EXPECT_TRUE(info.bk_trans);
  ASSERT_EQ(info.fonts.count(2), 1u);
  EXPECT_EQ(info.fonts[2].size_px, 16);
  EXPECT_TRUE(info.fonts[2].bold);
  // The skin's attribute overrides what the creator set.
  auto* spin = dynamic_cast<ui::RotateAnimate*>(root->FindControl("s"));
  ASSERT_NE(spin, nullptr);
  EXPECT_EQ(spin->interval_ms(), 30);
  EXPECT_EQ(root->FindControl("l")->text(), "中文");
}

TEST(Layout, FixedAutoPaddingFloatAndTabs) {
  const char* skin =
      "<Window size=\"300,200\">"
      "<VerticalLayout name=\"root\" inset=\"10,10,10,10\" childpadding=\"5\">"
      "  <HorizontalLayout name=\"row\" height=\"40\">"
      "    <Control name=\"a\" width=\"50\"/><Control name=\"b\"/><Control name=\"c\" width=\"30\" height=\"20\" padding=\"4,6,0,0\"/>"
      "  </HorizontalLayout>"
      "  <Control name=\"fill\"/>"
      "  <Control name=\"fixed\" height=\"30\" padding=\"20,0,20,0\"/>"
      "  <Control name=\"fl\" float=\"true\" pos=\"100,100,150,120\"/>"
      "  <TabLayout name=\"tab\" height=\"20\" selectedid=\"1\"><Control name=\"t0\"/><Control name=\"t1\"/></TabLayout>"
      "</VerticalLayout></Window>";
  uitest::TestWindow wnd;
  ASSERT_TRUE(wnd.CreateFrom({{"skin.xml", skin}}));
  ui::PaintManager& pm = wnd.paint_manager();
  pm.UpdateLayout();
  // The inset of 10 leaves a content box from 10,10 to 290,190. In the row, b gets 280 - 50 - 30 -
  // 4 = 196, the 4 being the left padding of c, so it runs from 60 to 256 and c starts at 260.
  // Down the column four children take room, which makes three gaps of 5: row ends at 50, fill
  // starts at 55 and gets the 75 left over.
  struct Case {
    const char* name;
    ui::Rect want;
  } cases[] = {
      {"row", {10, 10, 290, 50}},
      {"a", {10, 10, 60, 50}},
      {"b", {60, 10, 256, 50}},        // what is left of the row
      {"c", {260, 16, 290, 36}},       // padding moves it, height is fixed
      {"fill", {10, 55, 290, 130}},    // 180 - 40 - 30 - 20 - 3 * 5; floats take no room
      {"fixed", {30, 135, 270, 165}},
      {"fl", {100, 100, 150, 120}},    // floats sit at their offsets
      {"tab", {10, 170, 290, 190}},
      {"t1", {10, 170, 290, 190}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ui::Control* ctl = pm.FindControl(c.name);
    ASSERT_NE(ctl, nullptr);
    const ui::Rect& r = ctl->GetPos();
    EXPECT_EQ(r, c.want) << r.left << "," << r.top << "," << r.right << "," << r.bottom;
  }
  // Both pages are visible by their own flag; only the selection hides t0.
  EXPECT_FALSE(pm.FindControl("t0")->IsShown());
  EXPECT_TRUE(pm.FindControl("t1")->IsShown());
  auto* tab = dynamic_cast<ui::TabLayout*>(pm.FindControl("tab"));
  // With two items, 2 is the first index out of range: the call fails and item 1 stays selected.
  EXPECT_FALSE(tab->SelectItem(2));
  EXPECT_EQ(tab->current_sel(), 1);
  EXPECT_TRUE(tab->SelectItem(0));
  // Holds without another UpdateLayout, since shown state is worked out from the current
  // selection.
  EXPECT_TRUE(pm.FindControl("t0")->IsShown());
}

TEST(ImageCache, ScaledNames) {
  // The suffix goes before the extension of the file name, so the dot in the directory a.b is left
  // alone. At 100 percent the name stays as it is, and so do an .ico name and one without an
  // extension at 150.
  struct Case {
    const char* name;
    int percent;
    const char* want;
  } cases[] = {{"img/logo.png", 100, "img/logo.png"}, {"img/logo.png", 150, "img/logo@150.png"},
               {"img/a.b/logo.png", 200, "img/a.b/logo@200.png"}, {"img/app.ico", 150, "img/app.ico"},
               {"img/noext", 150, "img/noext"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ui::ImageCache::ScaledName(c.name, c.percent), c.want);
  }
}

TEST(ImageCache, PicksTheVariantForTheScaleAndFallsBack) {
  // The widths tell which file was loaded: 8 for the plain one, 12 = 8 * 1.5 for the variant.
  std::vector<uint8_t> zip = uitest::MakeZip({{"logo.png", uitest::SolidPng(8, 8, 0xFFFF0000)},
                                              {"logo@150.png", uitest::SolidPng(12, 12, 0xFF00FF00)}});
  ui::SkinArchive archive;
  ASSERT_TRUE(archive.Open(zip.data(), zip.size()));
  ui::ImageCache cache;
  cache.set_archive(&archive);
  const ui::ImageCache::Entry* e = cache.Get("logo.png");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->image->width, 8);
  cache.set_scale_percent(150);
  // The same name was loaded before at 100 percent, so this fails if the cache keeps answering
  // with the earlier entry after a scale change.
  e = cache.Get("logo.png");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->image->width, 12);
  // Lets drawing turn image pixels back into layout units: 12 / 1.5 is the plain image's 8.
  EXPECT_DOUBLE_EQ(e->pixel_scale, 1.5);
  cache.set_scale_percent(200);  // no @200: the plain file
  e = cache.Get("logo.png");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->image->width, 8);
  EXPECT_EQ(cache.Get("missing.png"), nullptr);
}

TEST(ImageCache, PngHeaderOverTheLimitIsNotDecoded) {
  std::string png = uitest::SolidPng(4, 4, 0xFF000000);
  // Patch IHDR's width to 100000; the decoder is never asked.
  png[16] = 0;
  // The width is a big-endian number at bytes 16 to 19, after the 8-byte signature and the chunk's
  // length and type of 4 bytes each. 00 01 86 A0 is 65536 + 134 * 256 + 160 = 100000.
  png[17] = 0x01;
  png[18] = static_cast<char>(0x86);
  png[19] = static_cast<char>(0xA0);
  EXPECT_EQ(ui::DecodePng(reinterpret_cast<const uint8_t*>(png.data()), png.size()), nullptr);
  // Four bytes do not even hold the full signature, so the size has to be checked before the
  // header is read.
  EXPECT_EQ(ui::DecodePng(reinterpret_cast<const uint8_t*>("\x89PNG"), 4), nullptr);
}

uint32_t PixelAt(cairo_surface_t* s, int x, int y) {
  // Cairo may hold back drawing; the flush makes the pixel memory current before it is read
  // directly.
  cairo_surface_flush(s);
  // Rows are stride bytes apart, which can be more than 4 * width. Within a row each pixel is one
  // native 32-bit ARGB value, so opaque red reads as 0xFFFF0000 on any byte order.
  const uint8_t* row = cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s);
  return reinterpret_cast<const uint32_t*>(row)[x];
}

// A 12 x 12 image: 4-pixel red frame around a green centre. Drawn nine-part
// with corners 4 into 100 x 60, the frame stays 4 wide; at 150 % it is 6.
TEST(PaintManager, NinePartKeepsCornersAtEachScale) {
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 12, 12);
  cairo_t* cr = cairo_create(img);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0, 1, 0);
  cairo_rectangle(cr, 4, 4, 4, 4);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string png;
  cairo_surface_write_to_png_stream(
      img, [](void* c, const unsigned char* d, unsigned n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      }, &png);
  cairo_surface_destroy(img);
  const char* skin =
      "<Window size=\"100,60\"><Control bkimage=\"file='f.png' corner='4,4,4,4'\"/></Window>";
  for (int dpi : {96, 144}) {
    SCOPED_TRACE(dpi);
    uitest::TestWindow wnd;
    ASSERT_TRUE(wnd.CreateFrom({{"skin.xml", skin}, {"f.png", png}, {"f@150.png", [&] {
      // The 150 % variant: the same picture drawn at 18 x 18.
      cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 18, 18);
      cairo_t* c = cairo_create(s);
      cairo_set_source_rgb(c, 1, 0, 0);
      cairo_paint(c);
      cairo_set_source_rgb(c, 0, 1, 0);
      // The frame is 4 * 1.5 = 6 pixels here, with a green centre from 6 to 12.
      cairo_rectangle(c, 6, 6, 6, 6);
      cairo_fill(c);
      cairo_destroy(c);
      std::string out;
      cairo_surface_write_to_png_stream(
          s, [](void* cl, const unsigned char* d, unsigned n) {
            static_cast<std::string*>(cl)->append(reinterpret_cast<const char*>(d), n);
            return CAIRO_STATUS_SUCCESS;
          }, &out);
      cairo_surface_destroy(s);
      return out;
    }()}}));
    wnd.paint_manager().SetDpi(dpi);
    cairo_surface_t* shot = wnd.paint_manager().Render();
    int frame = dpi == 96 ? 4 : 6;
    int w = cairo_image_surface_get_width(shot);
    int h = cairo_image_surface_get_height(shot);
    EXPECT_EQ(w, dpi == 96 ? 100 : 150);
    // The checks sit right at the borders between frame and centre, so a corner off by one pixel
    // fails. At 96 dpi columns 3 and 4 must be red and green, column 96 is the first red one on
    // the right, and row 55 is the last green one above the bottom frame.
    EXPECT_EQ(PixelAt(shot, frame - 1, h / 2), 0xFFFF0000u);  // left edge, stretched
    EXPECT_EQ(PixelAt(shot, frame, h / 2), 0xFF00FF00u);      // centre starts right after
    EXPECT_EQ(PixelAt(shot, w - frame, h / 2), 0xFFFF0000u);
    EXPECT_EQ(PixelAt(shot, w / 2, frame - 1), 0xFFFF0000u);
    EXPECT_EQ(PixelAt(shot, w / 2, h - frame - 1), 0xFF00FF00u);
    cairo_surface_destroy(shot);
  }
}

TEST(PaintManager, MissingFaceFallsBackToTheCjkFont) {
  ui::PaintManager pm;
  // Holds only on a machine where this face is not installed.
  EXPECT_EQ(pm.ResolveFace("Microsoft YaHei"), ui::PaintManager::kFallbackFace);
  EXPECT_EQ(pm.ResolveFace("WenQuanYi Micro Hei"), "WenQuanYi Micro Hei");
}

TEST(RotateAnimate, TurnsTenDegreesPerTickAndStopsWithoutLoop) {
  const char* skin =
      "<Window size=\"50,50\"><VerticalLayout><Spinner name=\"s\" interval=\"30\" loop=\"false\"/></VerticalLayout></Window>";
  uitest::TestWindow wnd;
  ASSERT_TRUE(wnd.CreateFrom({{"skin.xml", skin}}));
  ui::TestDriver driver(&wnd);
  // From here only Advance moves time, so the tick counts below do not depend on how fast the test
  // runs.
  driver.UseFakeClock();
  auto* spin = dynamic_cast<ui::RotateAnimate*>(driver.Find("s"));
  ASSERT_NE(spin, nullptr);
  EXPECT_TRUE(spin->running());
  // Ten full periods hold ten ticks, wherever in its 30 ms the timer stood when the clock was
  // replaced.
  driver.Advance(30 * 10);
  EXPECT_EQ(spin->frame(), 10);
  // 10 + 26 = 36 ticks of ten degrees make 360, so the frame wraps to 0, and with loop off the
  // animation stops there.
  driver.Advance(30 * 26);  // the 36th tick ends the turn
  EXPECT_EQ(spin->frame(), 0);
  EXPECT_FALSE(spin->running());
  // Ten more periods would bring the frame to 10 if the timer were still running.
  driver.Advance(300);
  EXPECT_EQ(spin->frame(), 0);
}

}  // namespace
