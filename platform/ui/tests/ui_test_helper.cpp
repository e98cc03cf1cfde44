/*
 * Makes real zip and PNG bytes for the tests, so skins pass through the same reading code as
 * shipped ones. SolidPng's result can be a file's content in MakeZip's map, and TestWindow hands
 * the finished archive to Create.
 */
#include "platform/ui/tests/ui_test_helper.h"

#include <cairo.h>
#include <minizip/zip.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/ui/rotate_animate.h"

namespace uitest {

std::vector<uint8_t> MakeZip(const std::map<std::string, std::string>& files) {
  char path[] = "/tmp/uiskinXXXXXX";
  // mkstemp replaces the X's in path, so path has to be a writable array. Only the name is needed
  // afterwards, as minizip and fopen open the file themselves.
  int fd = mkstemp(path);
  close(fd);
  zipFile z = zipOpen64(path, APPEND_STATUS_CREATE);
  for (const auto& f : files) {
    zip_fileinfo info{};
    zipOpenNewFileInZip64(z, f.first.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                          Z_DEFAULT_COMPRESSION, f.second.size() > 0xFFFFFFFFu ? 1 : 0);
    zipWriteInFileInZip(z, f.second.data(), static_cast<unsigned>(f.second.size()));
    zipCloseFileInZip(z);
  }
  zipClose(z, nullptr);
  std::vector<uint8_t> bytes;
  FILE* in = std::fopen(path, "rb");
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), in)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(in);
  unlink(path);
  return bytes;
}

namespace {
// Cairo delivers the PNG in several pieces, so each one is added to the end.
cairo_status_t Append(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}
}  // namespace

std::string SolidPng(int w, int h, uint32_t argb) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  // Cairo takes channels from 0 to 1 and colour before alpha: 0xFFFF0000 becomes 1, 0, 0 with
  // alpha 1.
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xFF) / 255.0, ((argb >> 8) & 0xFF) / 255.0,
                        (argb & 0xFF) / 255.0, (argb >> 24) / 255.0);
  cairo_paint(cr);
  cairo_destroy(cr);
  std::string out;
  cairo_surface_write_to_png_stream(s, Append, &out);
  cairo_surface_destroy(s);
  return out;
}

ui::Control* TestWindow::CreateControl(const std::string& cls) {
  return cls == "Spinner" ? new ui::RotateAnimate() : nullptr;
}

}  // namespace uitest

// Fontconfig keeps its process-wide font cache for the life of the process
// (pango's default font map holds it); that is not a leak of ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
