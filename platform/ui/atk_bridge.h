// Shows a window's automation elements to the desktop accessibility bus:
// the GTK window's accessible gets the root's children, each element is an
// ATK object with role, name, states, extents, actions and value, and ATK
// calls reach the element's patterns. UI thread only.
#ifndef PLATFORM_UI_ATK_BRIDGE_H_
#define PLATFORM_UI_ATK_BRIDGE_H_

#include <glib-object.h>

#include <map>

#include "platform/ui/automation.h"

typedef struct _AtkObject AtkObject;
typedef struct _GtkWidget GtkWidget;

namespace ui {

class WindowImplBase;

// Control type to ATK role, in one table; password edits are told apart.
int AtkRoleForControlType(int control_type, bool is_password);

class AtkBridge {
 public:
  // A GtkWindow type whose accessible serves the bridge's elements.
  static GType WindowType();

  AtkBridge(WindowImplBase* window, GtkWidget* widget);
  ~AtkBridge();
  AtkBridge(const AtkBridge&) = delete;
  AtkBridge& operator=(const AtkBridge&) = delete;

  // The window's root fragment (asks the window for it), or null.
  uia::IRawElementProviderFragment* RootFragment();
  // The ATK object of an element (owned by the bridge; not referenced).
  AtkObject* ElementFor(uia::IRawElementProviderFragment* fragment, AtkObject* parent);
  AtkObject* window_accessible() const;
  // The toolkit focus moved: the element that had it and the one that has
  // it now tell the bus their focused state.
  void OnFocusChanged();

 private:
  void OnDisconnect(uia::IRawElementProviderSimple* provider);

  WindowImplBase* window_;  // Not owned; outlives this.
  GtkWidget* widget_;       // Not owned.
  int listener_id_ = 0;
  // Keyed by the element's identity; one object reference held per entry.
  std::map<const void*, AtkObject*> elements_;
  AtkObject* focused_ = nullptr;  // One of elements_, or null.
};

}  // namespace ui

#endif  // PLATFORM_UI_ATK_BRIDGE_H_
