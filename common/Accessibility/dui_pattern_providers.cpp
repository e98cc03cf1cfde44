/*
 * Serves UI Automation control patterns for the toolkit's controls and for the window that holds
 * them. A request for a pattern id is matched against the kinds the control answers to, and a
 * small provider tied to the owning element is created. Control-based calls fetch the live control
 * from that owner anew, so an element that died after the provider was handed out yields "element
 * not available" or a default, not a stale pointer. Calls that change a value or state also want
 * an enabled control, while scrolling does not. Window calls take another path, through the
 * owner's paint manager to its host window.
 */
#include "common/Accessibility/dui_pattern_providers.h"

#include <cmath>
#include <initializer_list>

#include "platform/ui/automation_ids.h"
#include "common/Accessibility/dui_accessibility_manager.h"
#include "platform/ui/container.h"
#include "platform/ui/control.h"
#include "platform/ui/control_kinds.h"
#include "platform/ui/host_window.h"
#include "platform/ui/paint_manager.h"
#include "platform/ui/progress.h"
#include "platform/ui/ui_types.h"

namespace {

bool AnswersAny(ui::Control* c, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (c->Answers(n)) return true;
  }
  return false;
}

// The cast is unchecked at run time, so the kind name must be one for which GetInterface really
// hands back a T. A null control passes through as null, which lets callers nest this around
// LiveControl() or Changeable() and test only the final result.
template <typename T>
T* As(ui::Control* c, const char* kind) {
  return c == nullptr ? nullptr : static_cast<T*>(c->GetInterface(kind));
}

// Sets a getter's default, or tells that the out-parameter is missing.
template <typename T>
bool Prepare(T* out, T value) {
  // Getters call this before they look at the owner, so the out-parameter holds a defined value
  // even when the call then fails. T is deduced from both arguments and they must agree: a double
  // getter has to pass 0.0, since a plain 0 would not compile.
  if (out == nullptr) return false;
  *out = value;
  return true;
}

// The control, when the owner lives and (for changes) the control is enabled.
ui::Control* Changeable(ui::Control* c) { return c != nullptr && c->enabled() ? c : nullptr; }

}  // namespace

// Returns null for a dead element, for an id not handled here and for a control of the wrong kind.
// The root element also gets null, as its control is always empty; its window pattern comes from
// CreateWindowPatternProvider instead.
uia::IUnknown* CreatePatternProvider(CDuiAccessibilityProvider* owner, int pattern_id) {
  ui::Control* c = owner->LiveControl();
  if (c == nullptr) return nullptr;
  // A control may answer to several kinds at once. One that answers to both "Option" and
  // "CheckBox" is offered as a toggle and not as a selection item, so clients see a single way to
  // switch it.
  const bool option_only = c->Answers("Option") && !c->Answers("CheckBox");
  switch (pattern_id) {
    case uia_ids::kInvokePattern:
      // Options and check boxes that also answer to "Button" are kept out here: they expose their
      // state through the selection item or toggle pattern, and an invoke would hide that state.
      if (c->Answers("Button") && !c->Answers("Option") && !c->Answers("CheckBox"))
        return static_cast<uia::IInvokeProvider*>(new CDuiInvokeProvider(owner));
      break;
    case uia_ids::kSelectionPattern:
      if (AnswersAny(c, {"List", "TreeView", "TabLayout"}))
        return static_cast<uia::ISelectionProvider*>(new CDuiSelectionProvider(owner));
      break;
    case uia_ids::kValuePattern:
      if (AnswersAny(c, {"Edit", "RichEdit"}))
        return static_cast<uia::IValueProvider*>(new CDuiValueProvider(owner));
      break;
    case uia_ids::kRangeValuePattern:
      if (AnswersAny(c, {"Slider", "Progress"}))
        return static_cast<uia::IRangeValueProvider*>(new CDuiRangeValueProvider(owner));
      break;
    case uia_ids::kScrollPattern: {
      auto* container = As<ui::Container>(c, "Container");
      ui::ScrollKind* s = container != nullptr ? container->GetScroll() : nullptr;
      // The answer depends on the scroll bars present at the moment of the request. The same
      // container can get null now and a provider later, once a bar has appeared.
      if (s != nullptr && (s->HasVerticalScrollBar() || s->HasHorizontalScrollBar()))
        return static_cast<uia::IScrollProvider*>(new CDuiScrollProvider(owner));
      break;
    }
    case uia_ids::kExpandCollapsePattern:
      if (AnswersAny(c, {"TreeNode", "Combo", "ComboBox"}))
        return static_cast<uia::IExpandCollapseProvider*>(new CDuiExpandCollapseProvider(owner));
      break;
    case uia_ids::kSelectionItemPattern:
      if (option_only)
        return static_cast<uia::ISelectionItemProvider*>(new CDuiSelectionItemProvider(owner));
      break;
    case uia_ids::kTogglePattern:
      if (c->Answers("CheckBox"))
        return static_cast<uia::IToggleProvider*>(new CDuiToggleProvider(owner));
      break;
    case uia_ids::kScrollItemPattern:
      if (AnswersAny(c, {"ListItem", "ListElement", "ListTextElement", "ListLabelElement",
                         "ListContainerElement", "TreeNode"}))
        return static_cast<uia::IScrollItemProvider*>(new CDuiScrollItemProvider(owner));
      break;
    default:
      break;
  }
  return nullptr;
}

// Makes no check of its own: the provider looks for a usable window again on the calls that need
// one.
uia::IUnknown* CreateWindowPatternProvider(CDuiRootProvider* owner) {
  return static_cast<uia::IWindowProvider*>(new CDuiWindowProvider(owner));
}

// Invoke ------------------------------------------------------------------

uia::HRESULT CDuiInvokeProvider::Invoke() {
  // A disabled control becomes null here, so the client gets the same answer for it as for a dead
  // element. Nothing after Activate() may touch the control.
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  // A button answers with its "click"; the handler may destroy the control.
  c->Activate();
  return uia::S_OK;
}

// Toggle ------------------------------------------------------------------

uia::HRESULT CDuiToggleProvider::Toggle() {
  auto* check = As<ui::OptionKind>(Changeable(LiveControl()), "CheckBox");
  if (check == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  // Only two states exist, so a toggle is the negation of the present one: on becomes off, off
  // becomes on. The indeterminate state is never reported by get_ToggleState either.
  check->Selected(!check->IsSelected());
  return uia::S_OK;
}

uia::HRESULT CDuiToggleProvider::get_ToggleState(uia::ToggleState* out) {
  if (!Prepare(out, uia::kToggleOff)) return uia::E_INVALIDARG;
  auto* check = As<ui::OptionKind>(LiveControl(), "CheckBox");
  if (check == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = check->IsSelected() ? uia::kToggleOn : uia::kToggleOff;
  return uia::S_OK;
}

// SelectionItem -------------------------------------------------------------

uia::HRESULT CDuiSelectionItemProvider::Select() {
  auto* option = As<ui::OptionKind>(Changeable(LiveControl()), "Option");
  if (option == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  option->Selected(true);
  return uia::S_OK;
}

// Adding behaves exactly like Select(), including its refusal of dead or disabled controls.
uia::HRESULT CDuiSelectionItemProvider::AddToSelection() { return Select(); }

// An option can be switched on through this pattern but not off, so the call is refused without
// looking at the control.
uia::HRESULT CDuiSelectionItemProvider::RemoveFromSelection() {
  return uia::UIA_E_INVALIDOPERATION;
}

uia::HRESULT CDuiSelectionItemProvider::get_IsSelected(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  auto* option = As<ui::OptionKind>(LiveControl(), "Option");
  if (option == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = option->IsSelected();
  return uia::S_OK;
}

// A live option answers success with a null container, meaning that no container is reported; only
// a dead owner makes it an error.
uia::HRESULT CDuiSelectionItemProvider::get_SelectionContainer(
    uia::IRawElementProviderSimple** out) {
  if (!Prepare<uia::IRawElementProviderSimple*>(out, nullptr)) return uia::E_INVALIDARG;
  if (LiveControl() == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  return uia::S_OK;
}

// Value ---------------------------------------------------------------------

uia::HRESULT CDuiValueProvider::SetValue(const std::string* value) {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  // Both edit kinds are read through the same EditKind interface, with "Edit" tried first. The
  // read-only test has to come before SetText, which is called on the control itself and not
  // through that interface.
  auto* edit = As<ui::EditKind>(c, "Edit");
  if (edit == nullptr) edit = As<ui::EditKind>(c, "RichEdit");
  if (edit == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  if (edit->IsReadOnly()) return uia::UIA_E_INVALIDOPERATION;
  // A null value is taken as an empty string and so clears the field.
  c->SetText(value != nullptr ? *value : std::string());
  return uia::S_OK;
}

uia::HRESULT CDuiValueProvider::get_Value(std::string* out, bool* is_null) {
  if (out == nullptr || is_null == nullptr) return uia::E_INVALIDARG;
  // Both outputs are reset before the owner is checked, so a failed call leaves an empty string
  // marked as null and not the caller's old text.
  out->clear();
  *is_null = true;
  ui::Control* c = LiveControl();
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  auto* edit = As<ui::EditKind>(c, "Edit");
  // This test must stay ahead of the text read below. A password field answers "" with is_null
  // false whether or not something is typed, while an ordinary field without text answers with
  // is_null true.
  if (edit != nullptr && edit->IsPasswordMode()) {
    *is_null = false;  // an empty string: the typed secret never leaves
    return uia::S_OK;
  }
  if (!c->text().empty()) {
    *out = c->text();
    *is_null = false;
  }
  return uia::S_OK;
}

uia::HRESULT CDuiValueProvider::get_IsReadOnly(bool* out) {
  if (!Prepare(out, true)) return uia::E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  auto* edit = As<ui::EditKind>(c, "Edit");
  if (edit == nullptr) edit = As<ui::EditKind>(c, "RichEdit");
  // A control that offers neither edit interface keeps the default and is reported as read-only.
  if (edit != nullptr) *out = edit->IsReadOnly();
  return uia::S_OK;
}

// RangeValue ------------------------------------------------------------------

uia::HRESULT CDuiRangeValueProvider::SetValue(double value) {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  auto* progress = As<ui::Progress>(c, "Progress");
  // A slider is changed through its "Progress" interface, so it must answer to both kinds. A plain
  // progress bar exists but can't be set, hence "invalid operation" below and not "element not
  // available".
  if (c->Answers("Slider") && progress != nullptr) {
    // The fraction is dropped toward zero: 7.9 sets 7 and -7.9 sets -7. The value is stored before
    // the notification goes out, so a handler of "valuechanged" that reads the control finds the
    // new one.
    progress->SetValue(static_cast<int>(std::trunc(value)));
    if (ui::PaintManager* pm = owner_->paint_manager()) pm->SendNotify(c, "valuechanged");
    return uia::S_OK;
  }
  return progress != nullptr ? uia::UIA_E_INVALIDOPERATION : uia::UIA_E_ELEMENTNOTAVAILABLE;
}

uia::HRESULT CDuiRangeValueProvider::get_Value(double* out) {
  if (!Prepare(out, 0.0)) return uia::E_INVALIDARG;
  auto* progress = As<ui::Progress>(LiveControl(), "Progress");
  if (progress == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = progress->value();
  return uia::S_OK;
}

uia::HRESULT CDuiRangeValueProvider::get_IsReadOnly(bool* out) {
  if (!Prepare(out, true)) return uia::E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = !c->Answers("Slider");
  return uia::S_OK;
}

// These four keep their defaults for a dead owner: clients read them while
// tearing down their views.
uia::HRESULT CDuiRangeValueProvider::get_Maximum(double* out) {
  if (!Prepare(out, 100.0)) return uia::E_INVALIDARG;
  if (auto* p = As<ui::Progress>(LiveControl(), "Progress")) *out = p->max_value();
  return uia::S_OK;
}

uia::HRESULT CDuiRangeValueProvider::get_Minimum(double* out) {
  if (!Prepare(out, 0.0)) return uia::E_INVALIDARG;
  if (auto* p = As<ui::Progress>(LiveControl(), "Progress")) *out = p->min_value();
  return uia::S_OK;
}

// A slider has a single step, so the large and the small change report the same number. A progress
// bar that is not a slider keeps 1.0 for both.
uia::HRESULT CDuiRangeValueProvider::get_LargeChange(double* out) {
  if (!Prepare(out, 1.0)) return uia::E_INVALIDARG;
  if (auto* s = As<ui::SliderKind>(LiveControl(), "Slider")) *out = s->ChangeStep();
  return uia::S_OK;
}

uia::HRESULT CDuiRangeValueProvider::get_SmallChange(double* out) {
  if (!Prepare(out, 1.0)) return uia::E_INVALIDARG;
  if (auto* s = As<ui::SliderKind>(LiveControl(), "Slider")) *out = s->ChangeStep();
  return uia::S_OK;
}

// ExpandCollapse --------------------------------------------------------------

namespace {

// The tree is looked up by name through the node's paint manager, not by walking up the node's
// parents. Null comes back when the node has no manager or when the lookup gives no control with
// the tree interface; Expand() and Collapse() then answer "invalid operation".
ui::TreeViewKind* WindowTreeView(ui::Control* node) {
  ui::PaintManager* pm = node->manager();
  if (pm == nullptr) return nullptr;
  return As<ui::TreeViewKind>(pm->FindControl("TreeView"), "TreeView");
}

}  // namespace

uia::HRESULT CDuiExpandCollapseProvider::Expand() {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  if (c->Answers("TreeNode")) {
    ui::TreeViewKind* tree = WindowTreeView(c);
    if (tree != nullptr) {
      tree->SetItemExpand(true, c);
      return uia::S_OK;
    }
  } else if (c->Answers("Combo")) {
    c->Activate();  // opens the drop-down ("predropdown")
    return uia::S_OK;
  }
  return uia::UIA_E_INVALIDOPERATION;
}

// Only tree nodes can be closed here. A combo, which Expand() can open, falls through to "invalid
// operation".
uia::HRESULT CDuiExpandCollapseProvider::Collapse() {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  if (c->Answers("TreeNode")) {
    ui::TreeViewKind* tree = WindowTreeView(c);
    if (tree != nullptr) {
      tree->SetItemExpand(false, c);
      return uia::S_OK;
    }
  }
  return uia::UIA_E_INVALIDOPERATION;
}

uia::HRESULT CDuiExpandCollapseProvider::get_ExpandCollapseState(uia::ExpandCollapseState* out) {
  if (!Prepare(out, uia::kLeafNode)) return uia::E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  if (auto* node = As<ui::TreeNodeKind>(c, "TreeNode")) {
    // A node without children keeps the leaf default, whatever its expanded flag says; the flag
    // only decides between expanded and collapsed when there is something to show.
    if (node->HasChildNodes()) *out = node->IsExpanded() ? uia::kExpanded : uia::kCollapsed;
  } else if (c->Answers("Combo")) {
    *out = uia::kCollapsed;
  }
  return uia::S_OK;
}

// Scroll ----------------------------------------------------------------------

namespace {

// Accepts null and passes it on, so a non-null result also proves that the control was there. The
// view size getters rely on this when they use the control after testing only the scroll
// interface.
ui::ScrollKind* ScrollOf(ui::Control* c) {
  auto* container = As<ui::Container>(c, "Container");
  return container != nullptr ? container->GetScroll() : nullptr;
}

}  // namespace

uia::HRESULT CDuiScrollProvider::Scroll(uia::ScrollAmount horizontal, uia::ScrollAmount vertical) {
  // Uses the live control without asking whether it is enabled, so a disabled container can still
  // be scrolled. The two directions are independent, and an amount not named in a switch leaves
  // that direction where it is.
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  switch (vertical) {
    case uia::kLargeDecrement: s->PageUp(); break;
    case uia::kSmallDecrement: s->LineUp(); break;
    case uia::kLargeIncrement: s->PageDown(); break;
    case uia::kSmallIncrement: s->LineDown(); break;
    default: break;
  }
  switch (horizontal) {
    case uia::kLargeDecrement: s->PageLeft(); break;
    case uia::kSmallDecrement: s->LineLeft(); break;
    case uia::kLargeIncrement: s->PageRight(); break;
    case uia::kSmallIncrement: s->LineRight(); break;
    default: break;
  }
  return uia::S_OK;
}

// Percentages outside 0..100 would scroll past the range; only -1 (leave
// that direction alone) is taken besides them.
uia::HRESULT CDuiScrollProvider::SetScrollPercent(double horizontal, double vertical) {
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  // NaN fails both comparisons and is refused along with values such as 100.5. Both arguments are
  // checked before anything moves, so a bad vertical value can't leave the view scrolled
  // horizontally.
  auto valid = [](double p) { return p == uia::kNoScroll || (p >= 0 && p <= 100); };
  if (!valid(horizontal) || !valid(vertical)) return uia::E_INVALIDARG;
  // Starting from the present position keeps a direction that is left alone or has no range. With
  // a horizontal range of 301, 50 percent gives 150.5 and is cut to 150; a vertical -1 passes the
  // old y back unchanged.
  int x = s->ScrollPosX();
  int y = s->ScrollPosY();
  if (horizontal != uia::kNoScroll && s->ScrollRangeX() > 0)
    x = static_cast<int>(std::trunc(horizontal / 100.0 * s->ScrollRangeX()));
  if (vertical != uia::kNoScroll && s->ScrollRangeY() > 0)
    y = static_cast<int>(std::trunc(vertical / 100.0 * s->ScrollRangeY()));
  s->SetScrollPos(x, y);
  return uia::S_OK;
}

uia::HRESULT CDuiScrollProvider::get_HorizontalScrollPercent(double* out) {
  if (!Prepare(out, uia::kNoScroll)) return uia::E_INVALIDARG;
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  // With position 150 and range 600 this gives 25. Multiplying by 100.0 first makes the division a
  // floating-point one. Without a range the "no scroll" default stays, which also avoids dividing
  // by zero.
  if (s->ScrollRangeX() > 0) *out = s->ScrollPosX() * 100.0 / s->ScrollRangeX();
  return uia::S_OK;
}

uia::HRESULT CDuiScrollProvider::get_VerticalScrollPercent(double* out) {
  if (!Prepare(out, uia::kNoScroll)) return uia::E_INVALIDARG;
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  if (s->ScrollRangeY() > 0) *out = s->ScrollPosY() * 100.0 / s->ScrollRangeY();
  return uia::S_OK;
}

uia::HRESULT CDuiScrollProvider::get_HorizontalViewSize(double* out) {
  if (!Prepare(out, 100.0)) return uia::E_INVALIDARG;
  ui::Control* c = LiveControl();
  ui::ScrollKind* s = ScrollOf(c);
  if (s == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  int size = c->GetPos().width();
  // The range is the part of the content beyond the view, so view plus range is the whole extent.
  // A width of 200 with a range of 600 shows 200 of 800, or 25 percent. Without a range, or with
  // an empty view, the answer stays 100.
  if (s->ScrollRangeX() > 0 && size > 0) *out = size * 100.0 / (size + s->ScrollRangeX());
  return uia::S_OK;
}

uia::HRESULT CDuiScrollProvider::get_VerticalViewSize(double* out) {
  if (!Prepare(out, 100.0)) return uia::E_INVALIDARG;
  ui::Control* c = LiveControl();
  ui::ScrollKind* s = ScrollOf(c);
  if (s == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  int size = c->GetPos().height();
  if (s->ScrollRangeY() > 0 && size > 0) *out = size * 100.0 / (size + s->ScrollRangeY());
  return uia::S_OK;
}

uia::HRESULT CDuiScrollProvider::get_HorizontallyScrollable(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = s->HasHorizontalScrollBar();
  return uia::S_OK;
}

uia::HRESULT CDuiScrollProvider::get_VerticallyScrollable(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = s->HasVerticalScrollBar();
  return uia::S_OK;
}

// ScrollItem ------------------------------------------------------------------

uia::HRESULT CDuiScrollItemProvider::ScrollIntoView() {
  ui::Control* c = LiveControl();
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  ui::Control* list_control = c->parent();
  while (list_control != nullptr && !list_control->Answers("List")) list_control = list_control->parent();
  if (list_control == nullptr) return uia::S_OK;
  auto* items = As<ui::Container>(list_control, "IContainer");
  int index = items != nullptr ? items->IndexOf(c) : -1;
  if (index >= 0) As<ui::ListKind>(list_control, "List")->EnsureVisible(index);
  return uia::S_OK;
}

// Selection -------------------------------------------------------------------

uia::HRESULT CDuiSelectionProvider::GetSelection(std::vector<uia::IUnknown*>* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  out->clear();
  ui::Control* c = LiveControl();
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  // Tab layouts and tree views are offered this pattern too, but only a list has its items
  // collected; the others answer success with an empty selection.
  if (!c->Answers("List")) return uia::S_OK;
  auto* items = As<ui::Container>(c, "IContainer");
  CDuiAccessibilityManager* m = owner_->Manager();
  if (items == nullptr || m == nullptr) return uia::S_OK;
  for (int i = 0; i < items->count(); ++i) {
    auto* item = As<ui::ListItemKind>(items->ItemAt(i), "ListItem");
    if (item == nullptr || !item->IsSelected()) continue;
    CDuiAccessibilityProvider* p = m->GetProvider(items->ItemAt(i));
    if (p == nullptr) continue;
    // Each returned element carries a reference of its own, which the caller has to release.
    // Without it the client's release would take away a reference it never owned.
    p->AddRef();
    // The element reaches IUnknown through two interface bases, so the cast names the one to go
    // through.
    out->push_back(static_cast<uia::IRawElementProviderSimple*>(p));
  }
  return uia::S_OK;
}

uia::HRESULT CDuiSelectionProvider::get_CanSelectMultiple(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  if (auto* list = As<ui::ListKind>(c, "List")) *out = list->IsMultiSelect();
  return uia::S_OK;
}

uia::HRESULT CDuiSelectionProvider::get_IsSelectionRequired(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = AnswersAny(c, {"TabLayout", "AnimationTabLayout"});
  return uia::S_OK;
}

// Window ----------------------------------------------------------------------

ui::HostWindow* CDuiWindowProvider::Window() const {
  if (!owner_->alive() || owner_->paint_manager() == nullptr) return nullptr;
  ui::HostWindow* w = owner_->paint_manager()->host_window();
  return w != nullptr && w->IsWindow() ? w : nullptr;
}

uia::HRESULT CDuiWindowProvider::SetVisualState(uia::WindowVisualState state) {
  ui::HostWindow* w = Window();
  if (w == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  switch (state) {
    case uia::kWindowNormal: w->Show(ui::ShowCommand::kRestore); break;
    case uia::kWindowMaximized: w->Show(ui::ShowCommand::kMaximize); break;
    case uia::kWindowMinimized: w->Show(ui::ShowCommand::kMinimize); break;
    default: break;
  }
  return uia::S_OK;
}

// Success means only that the close request was posted, not that the window has gone.
uia::HRESULT CDuiWindowProvider::Close() {
  ui::HostWindow* w = Window();
  if (w == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  // The window's own close handling runs when it takes the message.
  w->PostMessage(ui::kWmClose, 0, 0);
  return uia::S_OK;
}

// Answers true at once: the timeout is ignored and the owner's state is not consulted.
uia::HRESULT CDuiWindowProvider::WaitForInputIdle(int, bool* out) {
  if (out == nullptr) return uia::E_INVALIDARG;
  *out = true;
  return uia::S_OK;
}

uia::HRESULT CDuiWindowProvider::get_CanMaximize(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = (w->Style() & ui::kWsMaximizeBox) != 0;
  return uia::S_OK;
}

uia::HRESULT CDuiWindowProvider::get_CanMinimize(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = (w->Style() & ui::kWsMinimizeBox) != 0;
  return uia::S_OK;
}

// A window counts as modal when its owner window is disabled. The counterpart is
// get_WindowInteractionState, where a window that is itself disabled reports being blocked by a
// modal one.
uia::HRESULT CDuiWindowProvider::get_IsModal(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = w->HasDisabledOwner();
  return uia::S_OK;
}

// The minimized test comes first and wins if the window should also report itself as zoomed.
uia::HRESULT CDuiWindowProvider::get_WindowVisualState(uia::WindowVisualState* out) {
  if (!Prepare(out, uia::kWindowNormal)) return uia::E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = w->IsIconic()   ? uia::kWindowMinimized
         : w->IsZoomed() ? uia::kWindowMaximized
                         : uia::kWindowNormal;
  return uia::S_OK;
}

uia::HRESULT CDuiWindowProvider::get_WindowInteractionState(uia::WindowInteractionState* out) {
  if (!Prepare(out, uia::kInteractionRunning)) return uia::E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = w->IsEnabled() ? uia::kInteractionReadyForUserInteraction
                        : uia::kInteractionBlockedByModalWindow;
  return uia::S_OK;
}

uia::HRESULT CDuiWindowProvider::get_IsTopmost(bool* out) {
  if (!Prepare(out, false)) return uia::E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return uia::UIA_E_ELEMENTNOTAVAILABLE;
  *out = (w->ExStyle() & ui::kWsExTopmost) != 0;
  return uia::S_OK;
}
