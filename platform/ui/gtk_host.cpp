/*
 * Connects a WindowImplBase to a GTK toplevel: GTK signals are passed to its paint manager or
 * posted to it as messages, and a custom GLib source runs its message and timer pump inside
 * gtk_main. GTK must be initialised through Available before a host is built, since the
 * constructor creates the widget at once. The signal handlers and the pump source hold the window
 * as a raw pointer, so Destroy and the destructor detach them first. After Destroy, widget_ is
 * null and the calls that act on the widget do nothing.
 */
#include "platform/ui/gtk_host.h"

#include <gtk/gtk.h>

#include <cmath>
#include <mutex>

#include "platform/ui/accessibility_hooks.h"
#include "platform/ui/atk_bridge.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/window_impl_base.h"

namespace ui {
namespace {

// GLib allocates this at the size given to g_source_new and hands back a GSource, so base must
// stay the first member for the casts to hold. RunLoop fills in window.
struct PumpSource {
  GSource base;
  WindowImplBase* window;
};

// Ready when a message is queued, a timer is due, or quit was requested;
// otherwise sleeps until the next timer (posts wake the context).
gboolean PumpPrepare(GSource* source, gint* timeout) {
  auto* s = reinterpret_cast<PumpSource*>(source);
  // A negative wait becomes -1, a sleep without a time limit. Long waits are capped: 2500 ms
  // sleeps for 1000 ms and is then worked out again.
  int64_t wait = s->window->NextWakeInMs();
  if (wait == 0) {
    *timeout = 0;
    return TRUE;
  }
  *timeout = wait < 0 ? -1 : static_cast<gint>(wait > 1000 ? 1000 : wait);
  return FALSE;
}

gboolean PumpCheck(GSource* source) {
  return reinterpret_cast<PumpSource*>(source)->window->NextWakeInMs() == 0;
}

gboolean PumpDispatch(GSource* source, GSourceFunc, gpointer) {
  auto* s = reinterpret_cast<PumpSource*>(source);
  if (!s->window->PumpMessages()) gtk_main_quit();
  // Keeps the source attached even when the loop is quitting, so a later RunLoop can reuse pump_.
  return G_SOURCE_CONTINUE;
}

GSourceFuncs g_pump_funcs = {PumpPrepare, PumpCheck, PumpDispatch, nullptr, nullptr, nullptr};

gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  auto* w = static_cast<WindowImplBase*>(data);
  cairo_save(cr);
  // SOURCE replaces the pixels instead of blending, which is what clears them to transparent. The
  // restore brings the normal operator back before the controls paint.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  w->paint_manager().Paint(cr);
  return TRUE;
}

gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer data) {
  static_cast<WindowImplBase*>(data)->paint_manager().OnMouseMove(e->x, e->y);
  return TRUE;
}

gboolean OnLeave(GtkWidget*, GdkEventCrossing*, gpointer data) {
  static_cast<WindowImplBase*>(data)->paint_manager().OnMouseLeave();
  return TRUE;
}

gboolean OnPress(GtkWidget* widget, GdkEventButton* e, gpointer data) {
  // GDK reports a double click as an extra event on top of the two plain presses; the type check
  // keeps it from counting as a third press.
  if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return TRUE;
  auto* w = static_cast<WindowImplBase*>(data);
  if (w->paint_manager().OnButtonDown(e->x, e->y)) {
    // The window has no title bar, so a press on the caption hands the move to the window manager,
    // which needs root coordinates, not widget ones.
    gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<gint>(e->button),
                               static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
  }
  return TRUE;
}

// The keys the toolkit knows, as GDK names them; 0 for the rest.
int ToolkitKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Tab:
    case GDK_KEY_ISO_Left_Tab:  // Shift+Tab on most layouts
    case GDK_KEY_KP_Tab:
      return kKeyTab;
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
      return kKeyReturn;
    case GDK_KEY_space:
    case GDK_KEY_KP_Space:
      return kKeySpace;
    case GDK_KEY_Escape:
      return kKeyEscape;
    default:
      return 0;
  }
}

gboolean OnKeyPress(GtkWidget*, GdkEventKey* e, gpointer data) {
  const int key = ToolkitKey(e->keyval);
  if (key == 0) return FALSE;
  // ToolkitKey folds ISO_Left_Tab into Tab, so the keyval is checked here to keep the backward
  // direction.
  const bool shift = (e->state & GDK_SHIFT_MASK) != 0 || e->keyval == GDK_KEY_ISO_Left_Tab;
  // Handled or not, GTK's own focus moves have nothing to act on here.
  static_cast<WindowImplBase*>(data)->OnKeyDown(key, shift);
  return TRUE;
}

gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer data) {
  if (e->button == 1) static_cast<WindowImplBase*>(data)->paint_manager().OnButtonUp(e->x, e->y);
  return TRUE;
}

// The desktop's theme stands in for the system's high-contrast setting: a
// theme change is told to the window as a high-contrast settings change.
void OnThemeChanged(GObject*, GParamSpec*, gpointer data) {
  static_cast<WindowImplBase*>(data)->PostMessage(kWmWinIniChange, kSpiSetHighContrast, 0);
}

gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<WindowImplBase*>(data)->PostMessage(kWmClose, 0, 0);
  return TRUE;  // the window decides in its close handler
}

}  // namespace

bool GtkHost::Available() {
  static std::once_flag once;
  static bool ok = false;
  // The answer is fixed by the first call. An empty variable counts as unset, and with neither
  // display named GTK is not touched at all.
  std::call_once(once, [] {
    const char* display = g_getenv("DISPLAY");
    const char* wayland = g_getenv("WAYLAND_DISPLAY");
    if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) return;
    ok = gtk_init_check(nullptr, nullptr) == TRUE;
  });
  return ok;
}

GtkHost::GtkHost(WindowImplBase* window) : window_(window) {
  // Our window type: its accessible serves the controls' elements.
  widget_ = GTK_WIDGET(g_object_new(AtkBridge::WindowType(), "type", GTK_WINDOW_TOPLEVEL, nullptr));
  // The host's own reference, given back in Destroy; it keeps widget_ valid through
  // gtk_widget_destroy.
  g_object_ref_sink(widget_);
  gtk_window_set_title(GTK_WINDOW(widget_), window_->title().c_str());
  gtk_window_set_decorated(GTK_WINDOW(widget_), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(widget_), FALSE);
  gtk_widget_set_app_paintable(widget_, TRUE);
  GdkScreen* screen = gtk_widget_get_screen(widget_);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
  // The visual must be chosen before the widget is realized. Without a compositor the alpha
  // channel would have no effect, so the default visual stays.
  if (rgba != nullptr && gdk_screen_is_composited(screen)) gtk_widget_set_visual(widget_, rgba);
  gtk_widget_add_events(widget_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                     GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK | GDK_KEY_PRESS_MASK);
  g_signal_connect(widget_, "draw", G_CALLBACK(OnDraw), window_);
  g_signal_connect(widget_, "motion-notify-event", G_CALLBACK(OnMotion), window_);
  g_signal_connect(widget_, "leave-notify-event", G_CALLBACK(OnLeave), window_);
  g_signal_connect(widget_, "button-press-event", G_CALLBACK(OnPress), window_);
  g_signal_connect(widget_, "button-release-event", G_CALLBACK(OnRelease), window_);
  g_signal_connect(widget_, "delete-event", G_CALLBACK(OnDelete), window_);
  g_signal_connect(widget_, "key-press-event", G_CALLBACK(OnKeyPress), window_);
  bridge_ = std::make_unique<AtkBridge>(window_, widget_);
  window_->paint_manager().set_focus_listener([this](Control*) {
    if (bridge_ != nullptr) bridge_->OnFocusChanged();
  });
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // The settings object is shared and outlives the widget, so the handler id is kept for Destroy
    // to disconnect it.
    theme_handler_ = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(OnThemeChanged), window_);
  }
}

GtkHost::~GtkHost() {
  // The waker goes first, then the source: destroy detaches it from the context and unref drops
  // the reference from g_source_new.
  window_->SetWaker(nullptr);
  if (pump_ != nullptr) {
    g_source_destroy(pump_);
    g_source_unref(pump_);
  }
  Destroy();
}

void GtkHost::Resize(Size px) {
  size_ = px;
  if (widget_ == nullptr) return;
  // GTK sizes a non-resizable window from its size request, so the resize call alone would not be
  // enough.
  gtk_widget_set_size_request(widget_, px.cx, px.cy);
  gtk_window_resize(GTK_WINDOW(widget_), px.cx, px.cy);
}

void GtkHost::Show(bool show) {
  if (widget_ == nullptr) return;
  if (show) {
    gtk_widget_show(widget_);
    gtk_window_present(GTK_WINDOW(widget_));
  } else {
    gtk_widget_hide(widget_);
  }
}

void GtkHost::Center() {
  if (widget_ == nullptr) return;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // Some displays, Wayland ones among them, name no primary monitor; the first one is used then.
  if (monitor == nullptr) monitor = gdk_display_get_monitor(display, 0);
  if (monitor == nullptr) return;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // Uses the size from the last Resize, so that call comes first. A 600 pixel window in a work
  // area 1920 wide starting at 0 lands at x = 660.
  gtk_window_move(GTK_WINDOW(widget_), area.x + (area.width - size_.cx) / 2,
                  area.y + (area.height - size_.cy) / 2);
}

bool GtkHost::SetIcon(const uint8_t* image, size_t size) {
  if (widget_ == nullptr || image == nullptr || size == 0) return false;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  bool ok = gdk_pixbuf_loader_write(loader, image, size, nullptr) == TRUE;
  // Close stands left of && so that it runs even after a failed write; a failure of either step
  // means no icon.
  ok = gdk_pixbuf_loader_close(loader, nullptr) == TRUE && ok;
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;  // owned by the loader
  if (pixbuf != nullptr) gtk_window_set_icon(GTK_WINDOW(widget_), pixbuf);
  g_object_unref(loader);
  return pixbuf != nullptr;
}

void GtkHost::Minimize() {
  if (widget_ != nullptr) gtk_window_iconify(GTK_WINDOW(widget_));
}

void GtkHost::Invalidate() {
  if (widget_ != nullptr) gtk_widget_queue_draw(widget_);
}

void GtkHost::Destroy() {
  if (widget_ == nullptr) return;
  // Elements go first: later bus calls find them defunct.
  window_->paint_manager().set_focus_listener(nullptr);
  bridge_.reset();
  if (theme_handler_ != 0) {
    g_signal_handler_disconnect(gtk_settings_get_default(), theme_handler_);
    theme_handler_ = 0;
  }
  // Disconnected before the widget is destroyed, so no handler reaches the window during its
  // teardown.
  g_signal_handlers_disconnect_by_data(widget_, window_);
  gtk_widget_destroy(widget_);
  g_object_unref(widget_);
  widget_ = nullptr;
}

void GtkHost::GetOrigin(int* x, int* y) const {
  *x = 0;
  *y = 0;
  if (widget_ == nullptr) return;
  GdkWindow* gw = gtk_widget_get_window(widget_);
  if (gw != nullptr) {
    gdk_window_get_origin(gw, x, y);
  } else {
    gtk_window_get_position(GTK_WINDOW(widget_), x, y);
  }
}

int GtkHost::ScreenDpi() const {
  double dpi = gdk_screen_get_resolution(gdk_screen_get_default());
  // GDK reports -1 when no resolution is set, which becomes 96.
  return dpi > 0 ? static_cast<int>(std::lround(dpi)) : 96;
}

void GtkHost::RunLoop() {
  if (pump_ == nullptr) {
    pump_ = g_source_new(&g_pump_funcs, sizeof(PumpSource));
    reinterpret_cast<PumpSource*>(pump_)->window = window_;
    g_source_attach(pump_, nullptr);
    window_->SetWaker([] { g_main_context_wakeup(nullptr); });
  }
  // A first pass before the loop starts: gtk_main_quit only ends a running loop, so a quit
  // requested by now has to return here.
  if (!window_->PumpMessages()) return;
  gtk_main();
}

}  // namespace ui
