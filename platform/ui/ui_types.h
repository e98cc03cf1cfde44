// Plain value types and window-message numbers shared by the toolkit.
#ifndef PLATFORM_UI_UI_TYPES_H_
#define PLATFORM_UI_UI_TYPES_H_

#include <cstdint>
#include <string>

namespace ui {

// Window messages keep their Windows numbers: the wizard's code and its
// workers speak in them.
constexpr uint32_t kWmDestroy = 0x0002;
constexpr uint32_t kWmClose = 0x0010;
constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmTimer = 0x0113;
constexpr uint32_t kWmDpiChanged = 0x02E0;
constexpr uint32_t kWmUser = 0x0400;

// Keys the toolkit acts on, with their Windows virtual-key numbers.
enum Key : int {
  kKeyTab = 0x09,
  kKeyReturn = 0x0D,
  kKeyEscape = 0x1B,
  kKeySpace = 0x20,
};

struct Message {
  uint32_t msg = 0;
  uintptr_t wparam = 0;
  intptr_t lparam = 0;
};

// Design units are pixels at 96 DPI; the paint manager scales them.
struct Rect {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  int width() const { return right - left; }
  int height() const { return bottom - top; }
  bool Contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
  bool operator==(const Rect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
};

struct Size {
  int cx = 0;
  int cy = 0;
};

// ARGB as in the skin's "#AARRGGBB" colours.
using Color = uint32_t;

struct FontSpec {
  std::string face;
  int size_px = 12;
  bool bold = false;
};

}  // namespace ui

#endif  // PLATFORM_UI_UI_TYPES_H_
