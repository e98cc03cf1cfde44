// SVG images for the skin: rendered once, at load time, at the window's DPI.
#ifndef COMMON_ACCESSIBILITY_SVG_IMAGE_H_
#define COMMON_ACCESSIBILITY_SVG_IMAGE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ui/image_info.h"

// An SVG's declared size cannot make us allocate without bound: a side over
// kMaxSvgSidePx or an area over kMaxSvgPixels at the current scale gives no
// image, and documents over kMaxSvgBytes are not parsed.
constexpr int kMaxSvgSidePx = 4096;
constexpr int64_t kMaxSvgPixels = int64_t{4096} * 4096;
constexpr size_t kMaxSvgBytes = 4u << 20;

// True when the name is longer than 3 characters and ends in ".svg", any case.
bool IsSvgImageName(const std::string& name);

// Scale percent (100 = 96 DPI) the next SVG is rendered at; process-wide.
void SetSvgScalePercent(int percent);
int GetSvgScalePercent();
// DPI to scale percent, rounded half away from zero.
int DpiToScalePercent(int dpi);

// Renders the document at the current scale: width and height are the
// document's size times the scale, truncated. Null when the bytes do not
// parse, the size is 0 or over the limits. The bytes stay the caller's.
std::unique_ptr<ui::ImageInfo> LoadSvgImage(const uint8_t* data, size_t size);

// Installs the loader into the toolkit's image cache.
void InstallSvgImageSupport();

#endif  // COMMON_ACCESSIBILITY_SVG_IMAGE_H_
