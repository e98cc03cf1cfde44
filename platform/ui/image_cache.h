// Loads the skin's images once per DPI scale: PNG with "@<percent>" variants,
// vector images through the installed hook.
#ifndef PLATFORM_UI_IMAGE_CACHE_H_
#define PLATFORM_UI_IMAGE_CACHE_H_

#include <map>
#include <memory>
#include <string>

#include "platform/ui/image_info.h"

namespace ui {

class SkinArchive;

class ImageCache {
 public:
  // Raster images wider or taller than this are refused before decoding.
  static constexpr int kMaxRasterSide = 4096;

  struct Entry {
    std::unique_ptr<ImageInfo> image;
    // Bitmap pixels per design unit: the scale a variant or vector was made for.
    double pixel_scale = 1.0;
  };

  static void SetVectorHook(const VectorImageHook& hook);
  static const VectorImageHook& vector_hook();

  // The name the loader tries first at a scale: "img/logo.png" at 150 % is
  // "img/logo@150.png"; vector images and ".ico" keep their names.
  static std::string ScaledName(const std::string& name, int scale_percent);

  void set_archive(const SkinArchive* archive) { archive_ = archive; }
  void set_scale_percent(int percent);
  int scale_percent() const { return scale_percent_; }
  // Null when the image is missing or cannot be decoded.
  const Entry* Get(const std::string& name);
  void Clear() { entries_.clear(); }

 private:
  Entry Load(const std::string& name);

  const SkinArchive* archive_ = nullptr;  // Not owned; the window's.
  int scale_percent_ = 100;
  std::map<std::string, Entry> entries_;
};

// Decodes PNG bytes; null for anything else or for an oversized image.
std::unique_ptr<ImageInfo> DecodePng(const uint8_t* data, size_t size);

}  // namespace ui

#endif  // PLATFORM_UI_IMAGE_CACHE_H_
