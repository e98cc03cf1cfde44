// A decoded image: the bitmap the painter draws, whatever file it came from.
#ifndef PLATFORM_UI_IMAGE_INFO_H_
#define PLATFORM_UI_IMAGE_INFO_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

typedef struct _cairo_surface cairo_surface_t;

namespace ui {

struct ImageInfo {
  ImageInfo() = default;
  ~ImageInfo();
  ImageInfo(const ImageInfo&) = delete;
  ImageInfo& operator=(const ImageInfo&) = delete;

  // 32-bit premultiplied ARGB, top-down; owned.
  cairo_surface_t* bitmap = nullptr;
  int width = 0;
  int height = 0;
  bool alpha = false;
};

// Vector images bypass the raster decoder: the program installs a loader
// that renders them at the scale the cache asks for.
struct VectorImageHook {
  bool (*is_vector_name)(const std::string& name) = nullptr;
  void (*set_scale_percent)(int percent) = nullptr;
  std::unique_ptr<ImageInfo> (*load)(const uint8_t* data, size_t size) = nullptr;
};

}  // namespace ui

#endif  // PLATFORM_UI_IMAGE_INFO_H_
