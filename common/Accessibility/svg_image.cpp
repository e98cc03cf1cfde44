/*
 * Turns SVG bytes into a cairo bitmap for the toolkit's image cache. InstallSvgImageSupport hands
 * the cache three functions: a name test, a scale setter and the loader. The scale is shared
 * process-wide state that the loader reads once per image, so it has to be set before a load; a
 * later change does not touch bitmaps already rendered.
 */
#include "common/Accessibility/svg_image.h"

#include <cairo.h>
#include <librsvg/rsvg.h>

#include <atomic>

#include "platform/ui/image_cache.h"

namespace {

// Atomic, so a load on one thread can read it while another sets it.
std::atomic<int> g_scale_percent{100};


}  // namespace

bool IsSvgImageName(const std::string& name) {
  if (name.size() <= 3) return false;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  if (ext.size() != 4) return false;
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".svg";
}

// Zero or a negative percent falls back to 100, so the loader never multiplies by such a scale.
void SetSvgScalePercent(int percent) { g_scale_percent.store(percent > 0 ? percent : 100); }
int GetSvgScalePercent() { return g_scale_percent.load(); }

// Adding 48, half the divisor, rounds to nearest: 120 DPI gives 12048 / 96 = 125.
int DpiToScalePercent(int dpi) { return dpi <= 0 ? 100 : (dpi * 100 + 48) / 96; }

std::unique_ptr<ui::ImageInfo> LoadSvgImage(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0 || size > kMaxSvgBytes) return nullptr;
  GError* error = nullptr;
  RsvgHandle* handle = rsvg_handle_new_from_data(data, size, &error);
  if (handle == nullptr) {
    if (error != nullptr) g_error_free(error);
    return nullptr;
  }
  // Stays 0 when the document has neither a size nor a viewBox, which the size check below then
  // rejects.
  double doc_w = 0, doc_h = 0;
  if (!rsvg_handle_get_intrinsic_size_in_pixels(handle, &doc_w, &doc_h)) {
    // Only a viewBox: its size is the document's size in user units.
    gboolean has_w = FALSE, has_h = FALSE, has_vb = FALSE;
    RsvgLength w, h;
    RsvgRectangle vb;
    rsvg_handle_get_intrinsic_dimensions(handle, &has_w, &w, &has_h, &h, &has_vb, &vb);
    if (has_vb) {
      doc_w = vb.width;
      doc_h = vb.height;
    }
  }
  float s = static_cast<float>(GetSvgScalePercent()) / 100.0f;
  double fw = doc_w * s, fh = doc_h * s;
  // Compare before converting: a huge declared size must not overflow.
  if (!(fw >= 1.0 && fh >= 1.0) || fw > kMaxSvgSidePx || fh > kMaxSvgSidePx) {
    g_object_unref(handle);
    return nullptr;
  }
  int width = static_cast<int>(fw);
  int height = static_cast<int>(fh);
  if (int64_t{width} * height > kMaxSvgPixels) {
    g_object_unref(handle);
    return nullptr;
  }
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  RsvgRectangle viewport{0, 0, static_cast<double>(width), static_cast<double>(height)};
  gboolean ok = rsvg_handle_render_document(handle, cr, &viewport, nullptr);
  cairo_destroy(cr);
  g_object_unref(handle);
  if (!ok || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return nullptr;
  }
  // Finishes pending drawing before others read the pixels directly.
  cairo_surface_flush(surface);
  auto info = std::make_unique<ui::ImageInfo>();
  // The surface is handed over here, so this path does not destroy it as the failure path does.
  info->bitmap = surface;
  info->width = width;
  info->height = height;
  info->alpha = true;
  return info;
}

void InstallSvgImageSupport() {
  ui::VectorImageHook hook;
  hook.is_vector_name = IsSvgImageName;
  hook.set_scale_percent = SetSvgScalePercent;
  hook.load = LoadSvgImage;
  ui::ImageCache::SetVectorHook(hook);
}
