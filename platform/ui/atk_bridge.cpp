/*
 * Translates between GObject calls from assistive clients and the reference-counted automation
 * providers of one window. A client starts at the window's accessible, which finds its bridge
 * through data stored on the widget and walks the root fragment's children. ElementFor wraps each
 * child met in an ATK object and caches it, so later visits return the same object. Element
 * properties, states and children are read from the provider on each call rather than stored. When
 * a provider is disconnected or the bridge dies, the wrapper loses its fragment and bridge
 * pointers and from then on answers as defunct, however long a client holds it.
 */
#include "platform/ui/atk_bridge.h"

#include <gtk/gtk-a11y.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "platform/ui/accessibility_hooks.h"
#include "platform/ui/automation_ids.h"
#include "platform/ui/window_impl_base.h"

namespace {

// Ties the GTK widget to its bridge: the constructor stores the bridge under this key, BridgeOf
// looks it up, and the destructor clears it.
constexpr char kBridgeKey[] = "velunai-atk-bridge";

// Automation control types and their ATK roles: one table.
struct RoleRow {
  int control_type;
  AtkRole role;
};
// Searched from the top by AtkRoleForControlType, so the first matching row wins. A control type
// without a row gets the filler role, the same as the custom type.
const RoleRow kRoles[] = {
    {uia_ids::kButton, ATK_ROLE_PUSH_BUTTON},
    {uia_ids::kCheckBox, ATK_ROLE_CHECK_BOX},
    {uia_ids::kComboBox, ATK_ROLE_COMBO_BOX},
    {uia_ids::kEdit, ATK_ROLE_ENTRY},
    {uia_ids::kHyperlink, ATK_ROLE_LINK},
    {uia_ids::kImage, ATK_ROLE_IMAGE},
    {uia_ids::kListItem, ATK_ROLE_LIST_ITEM},
    {uia_ids::kList, ATK_ROLE_LIST},
    {uia_ids::kProgressBar, ATK_ROLE_PROGRESS_BAR},
    {uia_ids::kRadioButton, ATK_ROLE_RADIO_BUTTON},
    {uia_ids::kScrollBar, ATK_ROLE_SCROLL_BAR},
    {uia_ids::kSlider, ATK_ROLE_SLIDER},
    {uia_ids::kTab, ATK_ROLE_PAGE_TAB_LIST},
    {uia_ids::kText, ATK_ROLE_LABEL},
    {uia_ids::kTree, ATK_ROLE_TREE},
    {uia_ids::kTreeItem, ATK_ROLE_TREE_ITEM},
    {uia_ids::kWindow, ATK_ROLE_FRAME},
    {uia_ids::kPane, ATK_ROLE_PANEL},
    {uia_ids::kHeader, ATK_ROLE_TABLE_COLUMN_HEADER},
    {uia_ids::kHeaderItem, ATK_ROLE_COLUMN_HEADER},
    {uia_ids::kCustom, ATK_ROLE_FILLER},
};

// Asks an object for another of its interfaces. A non-null result carries a reference that the
// caller must release; a null input or a refused interface gives null.
template <typename I>
I* Query(uia::IUnknown* u) {
  void* p = nullptr;
  if (u == nullptr || u->QueryInterface(I::kIid, &p) != uia::S_OK) return nullptr;
  return static_cast<I*>(p);
}

// Children of a fragment, each add-referenced.
std::vector<uia::IRawElementProviderFragment*> Children(uia::IRawElementProviderFragment* f) {
  std::vector<uia::IRawElementProviderFragment*> out;
  if (f == nullptr) return out;
  uia::IRawElementProviderFragment* c = nullptr;
  // Each pointer Navigate hands out already carries a reference, so storing it in the list passes
  // that reference on to the caller. If a later step fails, the children gathered so far are still
  // returned.
  if (f->Navigate(uia::kFirstChild, &c) != uia::S_OK) return out;
  // Bounded: a tree that loops must not hang the bus.
  while (c != nullptr && out.size() < 10000) {
    out.push_back(c);
    uia::IRawElementProviderFragment* next = nullptr;
    if (c->Navigate(uia::kNextSibling, &next) != uia::S_OK) break;
    c = next;
  }
  return out;
}

// Pairs with Children: every list obtained there has to come through here once, or its providers
// stay alive. Clearing the list keeps the released pointers from being used again.
void ReleaseAll(std::vector<uia::IRawElementProviderFragment*>* v) {
  for (auto* f : *v) f->Release();
  v->clear();
}

}  // namespace

// The element object ---------------------------------------------------------

struct VelunaiElement {
  // Must stay the first member: GObject treats a pointer to the instance as a pointer to its
  // parent type, and the casts in Elem depend on that layout.
  AtkObject parent;
  uia::IRawElementProviderFragment* frag;  // One reference; null once defunct.
  ui::AtkBridge* bridge;              // Null once defunct.
  // Owned copy of the last name read. It backs the pointer that get_name returns, so it has to
  // outlive the call.
  gchar* name;
  gchar* description;
};
struct VelunaiElementClass {
  AtkObjectClass parent_class;
};

// Declared ahead because the type definition macros below refer to these functions by name before
// their bodies appear.
static void velunai_element_component_init(AtkComponentIface* iface);
static void velunai_element_action_init(AtkActionIface* iface);
static void velunai_element_value_init(AtkValueIface* iface);

G_DEFINE_TYPE_WITH_CODE(VelunaiElement, velunai_element, ATK_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_COMPONENT, velunai_element_component_init)
                            G_IMPLEMENT_INTERFACE(ATK_TYPE_ACTION, velunai_element_action_init))

// Elements whose control has a range value (progress bars, sliders): only
// they answer the value interface, so a client never reads a value from a
// control that has none.
struct VelunaiValueElement {
  VelunaiElement parent;
};
struct VelunaiValueElementClass {
  VelunaiElementClass parent_class;
};

// Derives from the plain element type, so component and action support are inherited, Elem accepts
// these objects too, and only the value interface is added.
G_DEFINE_TYPE_WITH_CODE(VelunaiValueElement, velunai_value_element, velunai_element_get_type(),
                        G_IMPLEMENT_INTERFACE(ATK_TYPE_VALUE, velunai_element_value_init))

static void velunai_value_element_class_init(VelunaiValueElementClass*) {}
static void velunai_value_element_init(VelunaiValueElement*) {}

namespace {

// Checked cast that yields null for an object of a foreign type. Interface pointers such as
// AtkComponent or AtkValue can be passed directly, since they point to the same instance.
VelunaiElement* Elem(gpointer obj) {
  return G_TYPE_CHECK_INSTANCE_TYPE(obj, velunai_element_get_type())
             ? reinterpret_cast<VelunaiElement*>(obj)
             : nullptr;
}

// The gate for all provider access: it returns null once the element is defunct, and the helpers
// that take a fragment accept null. The pointer is borrowed, so callers must not release it.
uia::IRawElementProviderFragment* Frag(gpointer obj) {
  VelunaiElement* e = Elem(obj);
  return e != nullptr && e->bridge != nullptr ? e->frag : nullptr;
}

// Reads one property, and turns every failure into an empty variant. Callers may then read lVal or
// boolVal without checking the tag, and get 0 or false when the provider has no answer.
uia::Variant Prop(uia::IRawElementProviderFragment* f, int id) {
  uia::Variant v;
  if (f == nullptr) return v;
  uia::IRawElementProviderSimple* s = Query<uia::IRawElementProviderSimple>(f);
  if (s == nullptr) return v;
  if (s->GetPropertyValue(id, &v) != uia::S_OK) v = uia::Variant();
  s->Release();
  return v;
}

// The element's pattern, add-referenced, or null.
template <typename I>
I* PatternOf(uia::IRawElementProviderFragment* f, int pattern_id) {
  if (f == nullptr) return nullptr;
  uia::IRawElementProviderSimple* s = Query<uia::IRawElementProviderSimple>(f);
  if (s == nullptr) return nullptr;
  uia::IUnknown* u = nullptr;
  I* result = nullptr;
  if (s->GetPatternProvider(pattern_id, &u) == uia::S_OK && u != nullptr) {
    // The provider hands back a bare IUnknown, so the typed interface is asked for separately.
    // Query adds its own reference, which is why the untyped one is dropped right after.
    result = Query<I>(u);
    u->Release();
  }
  s->Release();
  return result;
}

// Frees the old string before storing the copy, so a pointer returned by an earlier get_name or
// get_description call is invalid after the next call on the same element.
void Replace(gchar** slot, const std::string& value) {
  g_free(*slot);
  *slot = g_strdup(value.c_str());
}

}  // namespace

static void velunai_element_finalize(GObject* obj) {
  VelunaiElement* e = reinterpret_cast<VelunaiElement*>(obj);
  // Usually null by now, because OnDisconnect and the bridge's destructor both clear it before
  // they drop the bridge's reference to the object.
  if (e->frag != nullptr) e->frag->Release();
  e->frag = nullptr;
  g_free(e->name);
  g_free(e->description);
  // Chaining up comes last, since the parent's finalizer ends the object's life and its fields
  // can't be touched afterwards.
  G_OBJECT_CLASS(velunai_element_parent_class)->finalize(obj);
}

static const gchar* velunai_element_get_name(AtkObject* obj) {
  VelunaiElement* e = Elem(obj);
  uia::Variant v = Prop(Frag(obj), uia_ids::kNameProperty);
  // Anything but a string becomes an empty name, so the caller gets a valid pointer even from a
  // defunct element.
  Replace(&e->name, v.vt == uia::VT_BSTR ? v.bstr : std::string());
  return e->name;
}

static const gchar* velunai_element_get_description(AtkObject* obj) {
  VelunaiElement* e = Elem(obj);
  uia::Variant v = Prop(Frag(obj), uia_ids::kHelpTextProperty);
  Replace(&e->description, v.vt == uia::VT_BSTR ? v.bstr : std::string());
  return e->description;
}

static AtkRole velunai_element_get_role(AtkObject* obj) {
  uia::IRawElementProviderFragment* f = Frag(obj);
  if (f == nullptr) return ATK_ROLE_INVALID;
  // The control type alone can't tell a password box from a plain edit, so both properties are
  // read and the role function decides.
  uia::Variant type = Prop(f, uia_ids::kControlTypeProperty);
  uia::Variant password = Prop(f, uia_ids::kIsPasswordProperty);
  return static_cast<AtkRole>(ui::AtkRoleForControlType(type.lVal, password.boolVal));
}

static gint velunai_element_get_n_children(AtkObject* obj) {
  auto kids = Children(Frag(obj));
  gint n = static_cast<gint>(kids.size());
  ReleaseAll(&kids);
  return n;
}

// Lists the children afresh on each call, so an index is only meaningful until the tree changes. A
// client that counted 3 children and asks for index 2 after one has gone gets null.
static AtkObject* velunai_element_ref_child(AtkObject* obj, gint i) {
  VelunaiElement* e = Elem(obj);
  auto kids = Children(Frag(obj));
  AtkObject* child = nullptr;
  if (i >= 0 && static_cast<size_t>(i) < kids.size()) {
    // The bridge pointer is non-null here: a defunct element yields an empty list, so no index
    // passes the range test above.
    child = e->bridge->ElementFor(kids[static_cast<size_t>(i)], obj);
    // ElementFor returns a pointer owned by the bridge, while ref_child must give its caller a
    // reference of its own.
    if (child != nullptr) g_object_ref(child);
  }
  ReleaseAll(&kids);
  return child;
}

// Counts the steps back to the first sibling: the third child moves back twice and gets index 2.
// The step limit matches the one in Children, so a looping sibling chain still ends.
static gint velunai_element_get_index_in_parent(AtkObject* obj) {
  uia::IRawElementProviderFragment* f = Frag(obj);
  if (f == nullptr) return -1;
  gint index = 0;
  uia::IRawElementProviderFragment* cur = f;
  // The extra reference lets the loop release every node the same way, including the starting one,
  // which is only borrowed from Frag.
  cur->AddRef();
  while (index < 10000) {
    uia::IRawElementProviderFragment* prev = nullptr;
    cur->Navigate(uia::kPreviousSibling, &prev);
    cur->Release();
    if (prev == nullptr) break;
    cur = prev;
    ++index;
  }
  return index;
}

static AtkStateSet* velunai_element_ref_state_set(AtkObject* obj) {
  AtkStateSet* set = atk_state_set_new();
  uia::IRawElementProviderFragment* f = Frag(obj);
  // A defunct element reports only this state, because there is no provider left to ask for the
  // others.
  if (f == nullptr) {
    atk_state_set_add_state(set, ATK_STATE_DEFUNCT);
    return set;
  }
  if (Prop(f, uia_ids::kIsEnabledProperty).boolVal) {
    atk_state_set_add_state(set, ATK_STATE_ENABLED);
    atk_state_set_add_state(set, ATK_STATE_SENSITIVE);
  }
  // The property is phrased negatively, so a provider that gives no answer counts as on screen.
  // The enabled test above works the other way: no answer means not enabled.
  if (!Prop(f, uia_ids::kIsOffscreenProperty).boolVal) {
    atk_state_set_add_state(set, ATK_STATE_VISIBLE);
    atk_state_set_add_state(set, ATK_STATE_SHOWING);
  }
  if (Prop(f, uia_ids::kIsKeyboardFocusableProperty).boolVal)
    atk_state_set_add_state(set, ATK_STATE_FOCUSABLE);
  if (Prop(f, uia_ids::kHasKeyboardFocusProperty).boolVal)
    atk_state_set_add_state(set, ATK_STATE_FOCUSED);
  if (auto* t = PatternOf<uia::IToggleProvider>(f, uia_ids::kTogglePattern)) {
    uia::ToggleState s = uia::kToggleOff;
    // Only a plain "on" counts as checked; an indeterminate toggle does not add the state.
    if (t->get_ToggleState(&s) == uia::S_OK && s == uia::kToggleOn)
      atk_state_set_add_state(set, ATK_STATE_CHECKED);
    t->Release();
  }
  // Selection is shown as both checked and selected, so a selected radio button reads as checked
  // even without a toggle pattern.
  if (auto* si = PatternOf<uia::ISelectionItemProvider>(f, uia_ids::kSelectionItemPattern)) {
    bool selected = false;
    if (si->get_IsSelected(&selected) == uia::S_OK && selected) {
      atk_state_set_add_state(set, ATK_STATE_CHECKED);
      atk_state_set_add_state(set, ATK_STATE_SELECTED);
    }
    si->Release();
  }
  if (auto* v = PatternOf<uia::IValueProvider>(f, uia_ids::kValuePattern)) {
    // Starts as true so that a provider which leaves the value unset is shown as read-only rather
    // than editable.
    bool read_only = true;
    v->get_IsReadOnly(&read_only);
    atk_state_set_add_state(set, read_only ? ATK_STATE_READ_ONLY : ATK_STATE_EDITABLE);
    atk_state_set_add_state(set, ATK_STATE_SINGLE_LINE);
    v->Release();
  }
  if (auto* ec = PatternOf<uia::IExpandCollapseProvider>(f, uia_ids::kExpandCollapsePattern)) {
    uia::ExpandCollapseState s = uia::kLeafNode;
    // A leaf has nothing to open, so it gets neither the expandable state nor an expanded or
    // collapsed one.
    if (ec->get_ExpandCollapseState(&s) == uia::S_OK && s != uia::kLeafNode) {
      atk_state_set_add_state(set, ATK_STATE_EXPANDABLE);
      atk_state_set_add_state(set, s == uia::kExpanded ? ATK_STATE_EXPANDED : ATK_STATE_COLLAPSED);
    }
    ec->Release();
  }
  return set;
}

static void velunai_element_class_init(VelunaiElementClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = velunai_element_finalize;
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  atk->get_name = velunai_element_get_name;
  atk->get_description = velunai_element_get_description;
  atk->get_role = velunai_element_get_role;
  atk->get_n_children = velunai_element_get_n_children;
  atk->ref_child = velunai_element_ref_child;
  atk->get_index_in_parent = velunai_element_get_index_in_parent;
  atk->ref_state_set = velunai_element_ref_state_set;
}

static void velunai_element_init(VelunaiElement* e) {
  e->frag = nullptr;
  e->bridge = nullptr;
  e->name = nullptr;
  e->description = nullptr;
}

// Component: the element's bounding rectangle.
static void velunai_element_get_extents(AtkComponent* c, gint* x, gint* y, gint* w, gint* h,
                                        AtkCoordType coord_type) {
  // ATK callers may pass null for coordinates they don't want. Pointing those at a dummy lets the
  // rest of the function write without checks.
  gint dummy;
  if (x == nullptr) x = &dummy;
  if (y == nullptr) y = &dummy;
  if (w == nullptr) w = &dummy;
  if (h == nullptr) h = &dummy;
  *x = *y = *w = *h = -1;
  VelunaiElement* e = Elem(c);
  uia::IRawElementProviderFragment* f = Frag(c);
  uia::UiaRect rc;
  if (f == nullptr || f->get_BoundingRectangle(&rc) != uia::S_OK) return;
  *x = static_cast<gint>(rc.left);
  *y = static_cast<gint>(rc.top);
  *w = static_cast<gint>(rc.width);
  *h = static_cast<gint>(rc.height);
  // The provider's rectangle is used as screen coordinates, so other coordinate types need the
  // window's origin taken off. With the element at x 340 and the window at x 300, the client gets
  // 40.
  if (coord_type != ATK_XY_SCREEN) {
    gint wx = 0, wy = 0;
    if (AtkObject* win = e->bridge->window_accessible()) {
      gint ww = 0, wh = 0;
      atk_component_get_extents(ATK_COMPONENT(win), &wx, &wy, &ww, &wh, ATK_XY_SCREEN);
    }
    *x -= wx;
    *y -= wy;
  }
}

// Focus goes through the toolkit, to controls that can take it only.
static gboolean velunai_element_grab_focus(AtkComponent* c) {
  uia::IRawElementProviderFragment* f = Frag(c);
  if (f == nullptr || !Prop(f, uia_ids::kIsKeyboardFocusableProperty).boolVal) return FALSE;
  return f->SetFocus() == uia::S_OK ? TRUE : FALSE;
}

static void velunai_element_component_init(AtkComponentIface* iface) {
  iface->get_extents = velunai_element_get_extents;
  iface->grab_focus = velunai_element_grab_focus;
}

// Action: what the element's patterns can do.
namespace {

enum class Act { kClick, kToggle, kSelect, kExpand, kCollapse };

// Builds the action list whose positions are the ATK action indexes, so the order of these tests
// is part of the contract. An element with toggle and expand-collapse patterns offers toggle as 0,
// expand as 1 and collapse as 2.
std::vector<Act> ActionsOf(uia::IRawElementProviderFragment* f) {
  std::vector<Act> acts;
  if (f == nullptr) return acts;
  if (auto* p = PatternOf<uia::IInvokeProvider>(f, uia_ids::kInvokePattern)) {
    acts.push_back(Act::kClick);
    p->Release();
  }
  if (auto* p = PatternOf<uia::IToggleProvider>(f, uia_ids::kTogglePattern)) {
    acts.push_back(Act::kToggle);
    p->Release();
  }
  if (auto* p = PatternOf<uia::ISelectionItemProvider>(f, uia_ids::kSelectionItemPattern)) {
    acts.push_back(Act::kSelect);
    p->Release();
  }
  if (auto* p = PatternOf<uia::IExpandCollapseProvider>(f, uia_ids::kExpandCollapsePattern)) {
    // Both are offered whatever the current state is, which keeps the indexes steady when the
    // element opens or closes.
    acts.push_back(Act::kExpand);
    acts.push_back(Act::kCollapse);
    p->Release();
  }
  return acts;
}

const char* ActName(Act a) {
  switch (a) {
    case Act::kClick: return "click";
    case Act::kToggle: return "toggle";
    case Act::kSelect: return "select";
    case Act::kExpand: return "expand";
    case Act::kCollapse: return "collapse";
  }
  return "";
}

}  // namespace

static gint velunai_element_get_n_actions(AtkAction* a) {
  return static_cast<gint>(ActionsOf(Frag(a)).size());
}

// The returned name is a string literal, so the client may keep the pointer although the list it
// was looked up in is gone.
static const gchar* velunai_element_action_name(AtkAction* a, gint i) {
  auto acts = ActionsOf(Frag(a));
  if (i < 0 || static_cast<size_t>(i) >= acts.size()) return nullptr;
  return ActName(acts[static_cast<size_t>(i)]);
}

static gboolean velunai_element_do_action(AtkAction* a, gint i) {
  uia::IRawElementProviderFragment* f = Frag(a);
  // The list is a local copy, so the index stays usable while the action runs, whatever happens to
  // the element. A pattern that has vanished since the list was built leaves the result at E_FAIL,
  // and the client gets FALSE.
  auto acts = ActionsOf(f);
  if (i < 0 || static_cast<size_t>(i) >= acts.size()) return FALSE;
  // The pattern holds the element; the action may destroy the control or
  // the whole window, so nothing of the bridge is touched afterwards.
  uia::HRESULT hr = uia::E_FAIL;
  switch (acts[static_cast<size_t>(i)]) {
    case Act::kClick:
      if (auto* p = PatternOf<uia::IInvokeProvider>(f, uia_ids::kInvokePattern)) {
        hr = p->Invoke();
        p->Release();
      }
      break;
    case Act::kToggle:
      if (auto* p = PatternOf<uia::IToggleProvider>(f, uia_ids::kTogglePattern)) {
        hr = p->Toggle();
        p->Release();
      }
      break;
    case Act::kSelect:
      if (auto* p = PatternOf<uia::ISelectionItemProvider>(f, uia_ids::kSelectionItemPattern)) {
        hr = p->Select();
        p->Release();
      }
      break;
    case Act::kExpand:
    case Act::kCollapse:
      if (auto* p = PatternOf<uia::IExpandCollapseProvider>(f, uia_ids::kExpandCollapsePattern)) {
        hr = acts[static_cast<size_t>(i)] == Act::kExpand ? p->Expand() : p->Collapse();
        p->Release();
      }
      break;
  }
  return hr == uia::S_OK ? TRUE : FALSE;
}

static void velunai_element_action_init(AtkActionIface* iface) {
  iface->get_n_actions = velunai_element_get_n_actions;
  iface->get_name = velunai_element_action_name;
  iface->do_action = velunai_element_do_action;
}

// Value: the range value of sliders and progress bars.
namespace {

// Fetches all four numbers in one visit for the getters below, and reports success only by whether
// the value itself could be read. Without the pattern the outputs are not written, so callers must
// set them beforehand.
bool ReadRange(gpointer obj, double* value, double* min, double* max, double* step) {
  auto* r = PatternOf<uia::IRangeValueProvider>(Frag(obj), uia_ids::kRangeValuePattern);
  if (r == nullptr) return false;
  bool ok = r->get_Value(value) == uia::S_OK;
  r->get_Minimum(min);
  r->get_Maximum(max);
  r->get_SmallChange(step);
  r->Release();
  return ok;
}

}  // namespace

static void velunai_element_get_current_value(AtkValue* obj, GValue* out) {
  // The zeros are the answer for a defunct element, as ReadRange then returns without touching
  // them.
  double v = 0, lo = 0, hi = 0, step = 0;
  ReadRange(obj, &v, &lo, &hi, &step);
  // g_value_init expects a zero-filled GValue, so the caller must not pass one that already holds
  // a type.
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, v);
}

static void velunai_element_get_minimum_value(AtkValue* obj, GValue* out) {
  double v = 0, lo = 0, hi = 0, step = 0;
  ReadRange(obj, &v, &lo, &hi, &step);
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, lo);
}

static void velunai_element_get_maximum_value(AtkValue* obj, GValue* out) {
  double v = 0, lo = 0, hi = 0, step = 0;
  ReadRange(obj, &v, &lo, &hi, &step);
  g_value_init(out, G_TYPE_DOUBLE);
  g_value_set_double(out, hi);
}

static void velunai_element_get_value_and_text(AtkValue* obj, gdouble* value, gchar** text) {
  double v = 0, lo = 0, hi = 0, step = 0;
  ReadRange(obj, &v, &lo, &hi, &step);
  if (value != nullptr) *value = v;
  // A null text tells the client that there is no wording beyond the number.
  if (text != nullptr) *text = nullptr;
}

static AtkRange* velunai_element_get_range(AtkValue* obj) {
  double v = 0, lo = 0, hi = 0, step = 0;
  // Null stands for "no known range", which keeps a failed read apart from a real range of 0 to 0.
  // The range returned otherwise is new and belongs to the caller.
  if (!ReadRange(obj, &v, &lo, &hi, &step)) return nullptr;
  return atk_range_new(lo, hi, nullptr);
}

static gdouble velunai_element_get_increment(AtkValue* obj) {
  double v = 0, lo = 0, hi = 0, step = 0;
  ReadRange(obj, &v, &lo, &hi, &step);
  return step;
}

// Shared by the older GValue setter and the newer double setter. The value goes to the provider
// unclamped, and its result code decides what is reported.
static gboolean SetRange(gpointer obj, double value) {
  auto* r = PatternOf<uia::IRangeValueProvider>(Frag(obj), uia_ids::kRangeValuePattern);
  if (r == nullptr) return FALSE;
  uia::HRESULT hr = r->SetValue(value);
  r->Release();
  return hr == uia::S_OK ? TRUE : FALSE;
}

static gboolean velunai_element_set_current_value(AtkValue* obj, const GValue* value) {
  // No conversion is tried: an integer GValue is refused, matching the getters, which hand out
  // doubles only.
  if (!G_VALUE_HOLDS_DOUBLE(value)) return FALSE;
  return SetRange(obj, g_value_get_double(value));
}

static void velunai_element_set_value(AtkValue* obj, const gdouble value) { SetRange(obj, value); }

// Fills both generations of the ATK value interface, the GValue calls and the plain double ones,
// so clients of either kind get the same numbers.
static void velunai_element_value_init(AtkValueIface* iface) {
  iface->get_current_value = velunai_element_get_current_value;
  iface->get_minimum_value = velunai_element_get_minimum_value;
  iface->get_maximum_value = velunai_element_get_maximum_value;
  iface->set_current_value = velunai_element_set_current_value;
  iface->get_value_and_text = velunai_element_get_value_and_text;
  iface->get_range = velunai_element_get_range;
  iface->get_increment = velunai_element_get_increment;
  iface->set_value = velunai_element_set_value;
}

// The window's accessible: its children are the root's. ---------------------

struct VelunaiWindowAccessible {
  GtkWindowAccessible parent;
};
struct VelunaiWindowAccessibleClass {
  GtkWindowAccessibleClass parent_class;
};

G_DEFINE_TYPE(VelunaiWindowAccessible, velunai_window_accessible, GTK_TYPE_WINDOW_ACCESSIBLE)

namespace {

// Null when the accessible has lost its widget, or when the widget has no bridge, either not yet
// or no longer. The window then shows no children.
ui::AtkBridge* BridgeOf(AtkObject* obj) {
  GtkWidget* w = gtk_accessible_get_widget(GTK_ACCESSIBLE(obj));
  if (w == nullptr) return nullptr;
  return static_cast<ui::AtkBridge*>(g_object_get_data(G_OBJECT(w), kBridgeKey));
}

}  // namespace

static gint velunai_window_accessible_get_n_children(AtkObject* obj) {
  ui::AtkBridge* b = BridgeOf(obj);
  if (b == nullptr) return 0;
  // RootFragment lends its pointer, so only the children are released here. A null root gives an
  // empty list.
  auto kids = Children(b->RootFragment());
  gint n = static_cast<gint>(kids.size());
  ReleaseAll(&kids);
  return n;
}

static AtkObject* velunai_window_accessible_ref_child(AtkObject* obj, gint i) {
  ui::AtkBridge* b = BridgeOf(obj);
  if (b == nullptr) return nullptr;
  auto kids = Children(b->RootFragment());
  AtkObject* child = nullptr;
  if (i >= 0 && static_cast<size_t>(i) < kids.size()) {
    // Top-level elements get the window's accessible as their ATK parent, which joins the provider
    // tree to GTK's own.
    child = b->ElementFor(kids[static_cast<size_t>(i)], obj);
    if (child != nullptr) g_object_ref(child);
  }
  ReleaseAll(&kids);
  return child;
}

static void velunai_window_accessible_class_init(VelunaiWindowAccessibleClass* klass) {
  AtkObjectClass* atk = ATK_OBJECT_CLASS(klass);
  // Only the child lookups are replaced; name, role, states and the rest still come from GTK's
  // window accessible.
  atk->get_n_children = velunai_window_accessible_get_n_children;
  atk->ref_child = velunai_window_accessible_ref_child;
}

static void velunai_window_accessible_init(VelunaiWindowAccessible*) {}

// The window type that uses that accessible.
struct VelunaiWindow {
  GtkWindow parent;
};
struct VelunaiWindowClass {
  GtkWindowClass parent_class;
};

G_DEFINE_TYPE(VelunaiWindow, velunai_window, GTK_TYPE_WINDOW)

static void velunai_window_class_init(VelunaiWindowClass* klass) {
  // Set on the class, so every window created with this type gets the bridging accessible. A plain
  // GtkWindow would never reach the code above.
  gtk_widget_class_set_accessible_type(GTK_WIDGET_CLASS(klass), velunai_window_accessible_get_type());
}

static void velunai_window_init(VelunaiWindow*) {}

namespace ui {

int AtkRoleForControlType(int control_type, bool is_password) {
  // Tested before the table, whose edit row would otherwise give the ordinary entry role.
  if (control_type == uia_ids::kEdit && is_password) return ATK_ROLE_PASSWORD_TEXT;
  for (const RoleRow& r : kRoles) {
    if (r.control_type == control_type) return r.role;
  }
  return ATK_ROLE_FILLER;
}

GType AtkBridge::WindowType() { return velunai_window_get_type(); }

AtkBridge::AtkBridge(WindowImplBase* window, GtkWidget* widget) : window_(window), widget_(widget) {
  g_object_set_data(G_OBJECT(widget_), kBridgeKey, this);
  uia::CoreListener l;
  // The callback captures this object, so the destructor has to remove the listener using the id
  // saved here.
  l.on_disconnect = [this](uia::IRawElementProviderSimple* p) { OnDisconnect(p); };
  listener_id_ = uia::AddCoreListener(std::move(l));
}

AtkBridge::~AtkBridge() {
  uia::RemoveCoreListener(listener_id_);
  g_object_set_data(G_OBJECT(widget_), kBridgeKey, nullptr);
  // Clients may still hold elements: they answer as defunct from now on.
  focused_ = nullptr;
  std::map<const void*, AtkObject*> elements;
  // The map is emptied before anything is released, so a call that comes back into the bridge
  // during the loop finds no half-torn entries and can't disturb the iteration.
  elements.swap(elements_);
  for (auto& kv : elements) {
    VelunaiElement* e = Elem(kv.second);
    if (e->frag != nullptr) e->frag->Release();
    e->frag = nullptr;
    e->bridge = nullptr;
    // Gives up the bridge's own reference. Elements that no client holds are finalized here; the
    // others live on with null pointers.
    g_object_unref(kv.second);
  }
}

AtkObject* AtkBridge::window_accessible() const { return gtk_widget_get_accessible(widget_); }

uia::IRawElementProviderFragment* AtkBridge::RootFragment() {
  // The window answers the object request as the system would ask it.
  if (uia::RootProviderFor(window_) == nullptr)
    window_->SendMessage(kWmGetObject, 0, uia::kUiaRootObjectId);
  // Looked up again because the request above may have made the window register its root through
  // UiaReturnRawElementProvider.
  uia::IRawElementProviderSimple* root = uia::RootProviderFor(window_);
  if (root == nullptr) return nullptr;
  uia::IRawElementProviderFragment* f = Query<uia::IRawElementProviderFragment>(root);
  if (f == nullptr) return nullptr;
  // The core keeps the root; the caller gets a borrowed pointer.
  f->Release();
  return f;
}

// Finds or creates the wrapper for a provider. The parent is used only at creation; a later call
// for the same provider returns the cached object unchanged.
AtkObject* AtkBridge::ElementFor(uia::IRawElementProviderFragment* fragment, AtkObject* parent) {
  uia::IRawElementProviderSimple* s = Query<uia::IRawElementProviderSimple>(fragment);
  if (s == nullptr) return nullptr;
  // The IRawElementProviderSimple pointer serves as the identity, because OnDisconnect receives
  // that interface and a fragment pointer to the same object may have another address. The entry's
  // fragment reference keeps the provider alive, so the address can't be reused while the key
  // exists.
  const void* key = s;
  s->Release();
  auto it = elements_.find(key);
  if (it != elements_.end()) return it->second;
  bool has_value = false;
  // The type is picked once, at the first meeting, since a GObject can't gain an interface later.
  // An element that obtains a range value afterwards stays a plain one.
  if (auto* r = PatternOf<uia::IRangeValueProvider>(fragment, uia_ids::kRangeValuePattern)) {
    has_value = true;
    r->Release();
  }
  auto* obj = static_cast<AtkObject*>(
      g_object_new(has_value ? velunai_value_element_get_type() : velunai_element_get_type(), nullptr));
  VelunaiElement* e = Elem(obj);
  // The caller still releases its own reference, so the wrapper takes a separate one that lasts
  // until disconnection or the bridge's end.
  fragment->AddRef();
  e->frag = fragment;
  e->bridge = this;
  atk_object_set_parent(obj, parent);
  elements_[key] = obj;
  return obj;
}

void AtkBridge::OnFocusChanged() {
  // No client has met an element yet: nothing to tell, nothing to build.
  if (elements_.empty()) return;
  AtkObject* now = nullptr;
  if (uia::IRawElementProviderFragment* root = RootFragment()) {
    if (auto* fr = Query<uia::IRawElementProviderFragmentRoot>(root)) {
      uia::IRawElementProviderFragment* focus = nullptr;
      if (fr->GetFocus(&focus) == uia::S_OK && focus != nullptr) {
        if (auto* s = Query<uia::IRawElementProviderSimple>(focus)) {
          auto it = elements_.find(s);
          // Looked up without creating a wrapper. If focus goes from a known element to an unknown
          // one, the first is told it lost focus and focused_ becomes null.
          if (it != elements_.end()) now = it->second;
          s->Release();
        }
        focus->Release();
      }
      fr->Release();
    }
  }
  if (now == focused_) return;
  // Only elements a client has met are told: the others it will read fresh.
  if (focused_ != nullptr) atk_object_notify_state_change(focused_, ATK_STATE_FOCUSED, FALSE);
  // The loss is announced before the gain, so clients don't hear of two focused elements at once.
  focused_ = now;
  if (focused_ != nullptr) atk_object_notify_state_change(focused_, ATK_STATE_FOCUSED, TRUE);
}

void AtkBridge::OnDisconnect(uia::IRawElementProviderSimple* provider) {
  auto it = elements_.find(provider);
  if (it == elements_.end()) return;
  AtkObject* obj = it->second;
  // focused_ holds no reference, so it must be cleared before the object can go away.
  if (obj == focused_) focused_ = nullptr;
  // Removed first, so the bridge can no longer hand out this wrapper while the steps below make it
  // defunct.
  elements_.erase(it);
  VelunaiElement* e = Elem(obj);
  if (e->frag != nullptr) e->frag->Release();
  e->frag = nullptr;
  e->bridge = nullptr;
  // Sent after the pointers are cleared, so a client that reads the element in response already
  // sees it as defunct, and before the unref, which may free the object.
  atk_object_notify_state_change(obj, ATK_STATE_DEFUNCT, TRUE);
  g_object_unref(obj);
}

}  // namespace ui
