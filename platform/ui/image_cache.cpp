/*
 * Loads skin images from an archive on first use and keeps them by name for the current scale. Get
 * calls Load, which sends vector names to the installed hook and tries a scaled PNG variant before
 * the plain file for the rest. Each entry records its bitmap's pixel scale so the painter can size
 * corners correctly.
 */
#include "platform/ui/image_cache.h"

#include <cairo.h>

#include <cstring>
#include <vector>

#include "platform/ui/skin_archive.h"

namespace ui {
namespace {

// Shared by all caches in the process; its pointers are null until SetVectorHook, hence the checks
// before each call.
VectorImageHook g_vector_hook;

// Only the name is folded to lower case, so the suffix must be given in lower case.
bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char a = s[s.size() - n + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

struct PngReader {
  const uint8_t* data;
  size_t size;
  size_t pos;
};

cairo_status_t ReadPng(void* closure, unsigned char* out, unsigned int length) {
  auto* r = static_cast<PngReader*>(closure);
  // pos never passes size, so the subtraction cannot wrap; a request beyond the end fails whole.
  if (r->size - r->pos < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(out, r->data + r->pos, length);
  r->pos += length;
  return CAIRO_STATUS_SUCCESS;
}

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

ImageInfo::~ImageInfo() {
  if (bitmap != nullptr) cairo_surface_destroy(bitmap);
}

std::unique_ptr<ImageInfo> DecodePng(const uint8_t* data, size_t size) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // Signature, then the IHDR chunk: length, type, width, height.
  if (size < 24 || std::memcmp(data, kSig, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0) {
    return nullptr;
  }
  uint32_t w = BigEndian32(data + 16);
  uint32_t h = BigEndian32(data + 20);
  // The header is checked before cairo allocates any pixels: a side of 4096 passes, 4097 does not.
  if (w == 0 || h == 0 || w > ImageCache::kMaxRasterSide || h > ImageCache::kMaxRasterSide) {
    return nullptr;
  }
  PngReader reader{data, size, 0};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(ReadPng, &reader);
  // Cairo returns an error surface instead of null, so the status decides, and that surface is
  // destroyed too.
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(s);
    return nullptr;
  }
  auto info = std::make_unique<ImageInfo>();
  info->bitmap = s;
  info->width = cairo_image_surface_get_width(s);
  info->height = cairo_image_surface_get_height(s);
  info->alpha = cairo_image_surface_get_format(s) == CAIRO_FORMAT_ARGB32;
  return info;
}

void ImageCache::SetVectorHook(const VectorImageHook& hook) { g_vector_hook = hook; }
const VectorImageHook& ImageCache::vector_hook() { return g_vector_hook; }

std::string ImageCache::ScaledName(const std::string& name, int scale_percent) {
  if (scale_percent == 100 || EndsWithNoCase(name, ".ico")) return name;
  if (g_vector_hook.is_vector_name != nullptr && g_vector_hook.is_vector_name(name)) return name;
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  // A dot before the last slash belongs to a directory: "img.d/logo" has no extension and keeps
  // its name.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return name;
  return name.substr(0, dot) + "@" + std::to_string(scale_percent) + name.substr(dot);
}

void ImageCache::set_scale_percent(int percent) {
  if (percent == scale_percent_) return;
  scale_percent_ = percent;
  entries_.clear();  // images are redrawn sharp at the new scale
}

const ImageCache::Entry* ImageCache::Get(const std::string& name) {
  auto it = entries_.find(name);
  // A failed load is stored as well, so a missing image is not looked up again until the cache is
  // cleared. The archive must therefore be set before the first Get.
  if (it == entries_.end()) it = entries_.emplace(name, Load(name)).first;
  return it->second.image ? &it->second : nullptr;
}

ImageCache::Entry ImageCache::Load(const std::string& name) {
  Entry entry;
  if (archive_ == nullptr) return entry;
  std::vector<uint8_t> bytes;
  if (g_vector_hook.is_vector_name != nullptr && g_vector_hook.is_vector_name(name)) {
    if (!archive_->ReadFile(name, &bytes) || g_vector_hook.load == nullptr) return entry;
    if (g_vector_hook.set_scale_percent != nullptr) g_vector_hook.set_scale_percent(scale_percent_);
    entry.image = g_vector_hook.load(bytes.data(), bytes.size());
    entry.pixel_scale = scale_percent_ / 100.0;
    return entry;
  }
  std::string scaled = ScaledName(name, scale_percent_);
  // A variant that is missing or does not decode falls through to the plain file, whose pixel
  // scale is 1.0.
  if (scaled != name && archive_->ReadFile(scaled, &bytes)) {
    entry.image = DecodePng(bytes.data(), bytes.size());
    entry.pixel_scale = scale_percent_ / 100.0;
    if (entry.image) return entry;
  }
  if (archive_->ReadFile(name, &bytes)) {
    entry.image = DecodePng(bytes.data(), bytes.size());
    entry.pixel_scale = 1.0;
  }
  return entry;
}

}  // namespace ui
