// The real window of a WindowImplBase: an undecorated GTK 3 toplevel whose
// drawing, mouse input and message loop are routed to the toolkit.
#ifndef PLATFORM_UI_GTK_HOST_H_
#define PLATFORM_UI_GTK_HOST_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/ui/ui_types.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GSource GSource;

namespace ui {

class AtkBridge;
class WindowImplBase;

class GtkHost {
 public:
  // Initialises GTK once per process; false without a display.
  static bool Available();

  explicit GtkHost(WindowImplBase* window);
  ~GtkHost();
  GtkHost(const GtkHost&) = delete;
  GtkHost& operator=(const GtkHost&) = delete;

  void Resize(Size px);
  void Show(bool show);
  void Center();
  // The window's icon from image bytes (PNG); false when they do not decode.
  bool SetIcon(const uint8_t* image, size_t size);
  void Minimize();
  void Invalidate();
  void Destroy();
  void GetOrigin(int* x, int* y) const;
  int ScreenDpi() const;
  // Runs the GLib main loop until the window's quit is requested.
  void RunLoop();

 private:
  WindowImplBase* window_;  // Not owned; owns this.
  GtkWidget* widget_ = nullptr;
  GSource* pump_ = nullptr;
  std::unique_ptr<AtkBridge> bridge_;
  unsigned long theme_handler_ = 0;
  Size size_;
};

}  // namespace ui

#endif  // PLATFORM_UI_GTK_HOST_H_
