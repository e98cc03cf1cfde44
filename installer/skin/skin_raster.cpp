// Build tool: renders a skin SVG to a PNG at a scale percent, with the same
// loader the window uses, so the DPI variants match what SVGs look like.
// Usage: trovane_skin_raster <in.svg> <percent> <out.png>
#include <cairo.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "common/Accessibility/svg_image.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <in.svg> <percent> <out.png>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  SetSvgScalePercent(std::atoi(argv[2]));
  std::unique_ptr<ui::ImageInfo> image = LoadSvgImage(bytes.data(), bytes.size());
  if (image == nullptr) {
    std::fprintf(stderr, "cannot render %s\n", argv[1]);
    return 1;
  }
  if (cairo_surface_write_to_png(image->bitmap, argv[3]) != CAIRO_STATUS_SUCCESS) {
    std::fprintf(stderr, "cannot write %s\n", argv[3]);
    return 1;
  }
  return 0;
}
