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

using namespace uia;
using namespace uia_ids;

namespace {

bool AnswersAny(ui::Control* c, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (c->Answers(n)) return true;
  }
  return false;
}

template <typename T>
T* As(ui::Control* c, const char* kind) {
  return c == nullptr ? nullptr : static_cast<T*>(c->GetInterface(kind));
}

// Sets a getter's default, or tells that the out-parameter is missing.
template <typename T>
bool Prepare(T* out, T value) {
  if (out == nullptr) return false;
  *out = value;
  return true;
}

// The control, when the owner lives and (for changes) the control is enabled.
ui::Control* Changeable(ui::Control* c) { return c != nullptr && c->enabled() ? c : nullptr; }

}  // namespace

IUnknown* CreatePatternProvider(CDuiAccessibilityProvider* owner, int pattern_id) {
  ui::Control* c = owner->LiveControl();
  if (c == nullptr) return nullptr;
  const bool option_only = c->Answers("Option") && !c->Answers("CheckBox");
  switch (pattern_id) {
    case kInvokePattern:
      if (c->Answers("Button") && !c->Answers("Option") && !c->Answers("CheckBox"))
        return static_cast<IInvokeProvider*>(new CDuiInvokeProvider(owner));
      break;
    case kSelectionPattern:
      if (AnswersAny(c, {"List", "TreeView", "TabLayout"}))
        return static_cast<ISelectionProvider*>(new CDuiSelectionProvider(owner));
      break;
    case kValuePattern:
      if (AnswersAny(c, {"Edit", "RichEdit"}))
        return static_cast<IValueProvider*>(new CDuiValueProvider(owner));
      break;
    case kRangeValuePattern:
      if (AnswersAny(c, {"Slider", "Progress"}))
        return static_cast<IRangeValueProvider*>(new CDuiRangeValueProvider(owner));
      break;
    case kScrollPattern: {
      auto* container = As<ui::Container>(c, "Container");
      ui::ScrollKind* s = container != nullptr ? container->GetScroll() : nullptr;
      if (s != nullptr && (s->HasVerticalScrollBar() || s->HasHorizontalScrollBar()))
        return static_cast<IScrollProvider*>(new CDuiScrollProvider(owner));
      break;
    }
    case kExpandCollapsePattern:
      if (AnswersAny(c, {"TreeNode", "Combo", "ComboBox"}))
        return static_cast<IExpandCollapseProvider*>(new CDuiExpandCollapseProvider(owner));
      break;
    case kSelectionItemPattern:
      if (option_only)
        return static_cast<ISelectionItemProvider*>(new CDuiSelectionItemProvider(owner));
      break;
    case kTogglePattern:
      if (c->Answers("CheckBox")) return static_cast<IToggleProvider*>(new CDuiToggleProvider(owner));
      break;
    case kScrollItemPattern:
      if (AnswersAny(c, {"ListItem", "ListElement", "ListTextElement", "ListLabelElement",
                         "ListContainerElement", "TreeNode"}))
        return static_cast<IScrollItemProvider*>(new CDuiScrollItemProvider(owner));
      break;
    default:
      break;
  }
  return nullptr;
}

IUnknown* CreateWindowPatternProvider(CDuiRootProvider* owner) {
  return static_cast<IWindowProvider*>(new CDuiWindowProvider(owner));
}

// Invoke ------------------------------------------------------------------

HRESULT CDuiInvokeProvider::Invoke() {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  // A button answers with its "click"; the handler may destroy the control.
  c->Activate();
  return S_OK;
}

// Toggle ------------------------------------------------------------------

HRESULT CDuiToggleProvider::Toggle() {
  auto* check = As<ui::OptionKind>(Changeable(LiveControl()), "CheckBox");
  if (check == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  check->Selected(!check->IsSelected());
  return S_OK;
}

HRESULT CDuiToggleProvider::get_ToggleState(ToggleState* out) {
  if (!Prepare(out, kToggleOff)) return E_INVALIDARG;
  auto* check = As<ui::OptionKind>(LiveControl(), "CheckBox");
  if (check == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = check->IsSelected() ? kToggleOn : kToggleOff;
  return S_OK;
}

// SelectionItem -------------------------------------------------------------

HRESULT CDuiSelectionItemProvider::Select() {
  auto* option = As<ui::OptionKind>(Changeable(LiveControl()), "Option");
  if (option == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  option->Selected(true);
  return S_OK;
}

HRESULT CDuiSelectionItemProvider::AddToSelection() { return Select(); }

HRESULT CDuiSelectionItemProvider::RemoveFromSelection() { return UIA_E_INVALIDOPERATION; }

HRESULT CDuiSelectionItemProvider::get_IsSelected(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  auto* option = As<ui::OptionKind>(LiveControl(), "Option");
  if (option == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = option->IsSelected();
  return S_OK;
}

HRESULT CDuiSelectionItemProvider::get_SelectionContainer(IRawElementProviderSimple** out) {
  if (!Prepare<IRawElementProviderSimple*>(out, nullptr)) return E_INVALIDARG;
  if (LiveControl() == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  return S_OK;
}

// Value ---------------------------------------------------------------------

HRESULT CDuiValueProvider::SetValue(const std::string* value) {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  auto* edit = As<ui::EditKind>(c, "Edit");
  if (edit == nullptr) edit = As<ui::EditKind>(c, "RichEdit");
  if (edit == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  if (edit->IsReadOnly()) return UIA_E_INVALIDOPERATION;
  c->SetText(value != nullptr ? *value : std::string());
  return S_OK;
}

HRESULT CDuiValueProvider::get_Value(std::string* out, bool* is_null) {
  if (out == nullptr || is_null == nullptr) return E_INVALIDARG;
  out->clear();
  *is_null = true;
  ui::Control* c = LiveControl();
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  auto* edit = As<ui::EditKind>(c, "Edit");
  if (edit != nullptr && edit->IsPasswordMode()) {
    *is_null = false;  // an empty string: the typed secret never leaves
    return S_OK;
  }
  if (!c->text().empty()) {
    *out = c->text();
    *is_null = false;
  }
  return S_OK;
}

HRESULT CDuiValueProvider::get_IsReadOnly(bool* out) {
  if (!Prepare(out, true)) return E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  auto* edit = As<ui::EditKind>(c, "Edit");
  if (edit == nullptr) edit = As<ui::EditKind>(c, "RichEdit");
  if (edit != nullptr) *out = edit->IsReadOnly();
  return S_OK;
}

// RangeValue ------------------------------------------------------------------

HRESULT CDuiRangeValueProvider::SetValue(double value) {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  auto* progress = As<ui::Progress>(c, "Progress");
  if (c->Answers("Slider") && progress != nullptr) {
    progress->SetValue(static_cast<int>(std::trunc(value)));
    if (ui::PaintManager* pm = owner_->paint_manager()) pm->SendNotify(c, "valuechanged");
    return S_OK;
  }
  return progress != nullptr ? UIA_E_INVALIDOPERATION : UIA_E_ELEMENTNOTAVAILABLE;
}

HRESULT CDuiRangeValueProvider::get_Value(double* out) {
  if (!Prepare(out, 0.0)) return E_INVALIDARG;
  auto* progress = As<ui::Progress>(LiveControl(), "Progress");
  if (progress == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = progress->value();
  return S_OK;
}

HRESULT CDuiRangeValueProvider::get_IsReadOnly(bool* out) {
  if (!Prepare(out, true)) return E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = !c->Answers("Slider");
  return S_OK;
}

// These four keep their defaults for a dead owner: clients read them while
// tearing down their views.
HRESULT CDuiRangeValueProvider::get_Maximum(double* out) {
  if (!Prepare(out, 100.0)) return E_INVALIDARG;
  if (auto* p = As<ui::Progress>(LiveControl(), "Progress")) *out = p->max_value();
  return S_OK;
}

HRESULT CDuiRangeValueProvider::get_Minimum(double* out) {
  if (!Prepare(out, 0.0)) return E_INVALIDARG;
  if (auto* p = As<ui::Progress>(LiveControl(), "Progress")) *out = p->min_value();
  return S_OK;
}

HRESULT CDuiRangeValueProvider::get_LargeChange(double* out) {
  if (!Prepare(out, 1.0)) return E_INVALIDARG;
  if (auto* s = As<ui::SliderKind>(LiveControl(), "Slider")) *out = s->ChangeStep();
  return S_OK;
}

HRESULT CDuiRangeValueProvider::get_SmallChange(double* out) {
  if (!Prepare(out, 1.0)) return E_INVALIDARG;
  if (auto* s = As<ui::SliderKind>(LiveControl(), "Slider")) *out = s->ChangeStep();
  return S_OK;
}

// ExpandCollapse --------------------------------------------------------------

namespace {

ui::TreeViewKind* WindowTreeView(ui::Control* node) {
  ui::PaintManager* pm = node->manager();
  if (pm == nullptr) return nullptr;
  return As<ui::TreeViewKind>(pm->FindControl("TreeView"), "TreeView");
}

}  // namespace

HRESULT CDuiExpandCollapseProvider::Expand() {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  if (c->Answers("TreeNode")) {
    ui::TreeViewKind* tree = WindowTreeView(c);
    if (tree != nullptr) {
      tree->SetItemExpand(true, c);
      return S_OK;
    }
  } else if (c->Answers("Combo")) {
    c->Activate();  // opens the drop-down ("predropdown")
    return S_OK;
  }
  return UIA_E_INVALIDOPERATION;
}

HRESULT CDuiExpandCollapseProvider::Collapse() {
  ui::Control* c = Changeable(LiveControl());
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  if (c->Answers("TreeNode")) {
    ui::TreeViewKind* tree = WindowTreeView(c);
    if (tree != nullptr) {
      tree->SetItemExpand(false, c);
      return S_OK;
    }
  }
  return UIA_E_INVALIDOPERATION;
}

HRESULT CDuiExpandCollapseProvider::get_ExpandCollapseState(ExpandCollapseState* out) {
  if (!Prepare(out, kLeafNode)) return E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  if (auto* node = As<ui::TreeNodeKind>(c, "TreeNode")) {
    if (node->HasChildNodes()) *out = node->IsExpanded() ? kExpanded : kCollapsed;
  } else if (c->Answers("Combo")) {
    *out = kCollapsed;
  }
  return S_OK;
}

// Scroll ----------------------------------------------------------------------

namespace {

ui::ScrollKind* ScrollOf(ui::Control* c) {
  auto* container = As<ui::Container>(c, "Container");
  return container != nullptr ? container->GetScroll() : nullptr;
}

}  // namespace

HRESULT CDuiScrollProvider::Scroll(ScrollAmount horizontal, ScrollAmount vertical) {
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  switch (vertical) {
    case kLargeDecrement: s->PageUp(); break;
    case kSmallDecrement: s->LineUp(); break;
    case kLargeIncrement: s->PageDown(); break;
    case kSmallIncrement: s->LineDown(); break;
    default: break;
  }
  switch (horizontal) {
    case kLargeDecrement: s->PageLeft(); break;
    case kSmallDecrement: s->LineLeft(); break;
    case kLargeIncrement: s->PageRight(); break;
    case kSmallIncrement: s->LineRight(); break;
    default: break;
  }
  return S_OK;
}

// Percentages outside 0..100 would scroll past the range; only -1 (leave
// that direction alone) is taken besides them.
HRESULT CDuiScrollProvider::SetScrollPercent(double horizontal, double vertical) {
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  auto valid = [](double p) { return p == kNoScroll || (p >= 0 && p <= 100); };
  if (!valid(horizontal) || !valid(vertical)) return E_INVALIDARG;
  int x = s->ScrollPosX();
  int y = s->ScrollPosY();
  if (horizontal != kNoScroll && s->ScrollRangeX() > 0)
    x = static_cast<int>(std::trunc(horizontal / 100.0 * s->ScrollRangeX()));
  if (vertical != kNoScroll && s->ScrollRangeY() > 0)
    y = static_cast<int>(std::trunc(vertical / 100.0 * s->ScrollRangeY()));
  s->SetScrollPos(x, y);
  return S_OK;
}

HRESULT CDuiScrollProvider::get_HorizontalScrollPercent(double* out) {
  if (!Prepare(out, kNoScroll)) return E_INVALIDARG;
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  if (s->ScrollRangeX() > 0) *out = s->ScrollPosX() * 100.0 / s->ScrollRangeX();
  return S_OK;
}

HRESULT CDuiScrollProvider::get_VerticalScrollPercent(double* out) {
  if (!Prepare(out, kNoScroll)) return E_INVALIDARG;
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  if (s->ScrollRangeY() > 0) *out = s->ScrollPosY() * 100.0 / s->ScrollRangeY();
  return S_OK;
}

HRESULT CDuiScrollProvider::get_HorizontalViewSize(double* out) {
  if (!Prepare(out, 100.0)) return E_INVALIDARG;
  ui::Control* c = LiveControl();
  ui::ScrollKind* s = ScrollOf(c);
  if (s == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  int size = c->GetPos().width();
  if (s->ScrollRangeX() > 0 && size > 0) *out = size * 100.0 / (size + s->ScrollRangeX());
  return S_OK;
}

HRESULT CDuiScrollProvider::get_VerticalViewSize(double* out) {
  if (!Prepare(out, 100.0)) return E_INVALIDARG;
  ui::Control* c = LiveControl();
  ui::ScrollKind* s = ScrollOf(c);
  if (s == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  int size = c->GetPos().height();
  if (s->ScrollRangeY() > 0 && size > 0) *out = size * 100.0 / (size + s->ScrollRangeY());
  return S_OK;
}

HRESULT CDuiScrollProvider::get_HorizontallyScrollable(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = s->HasHorizontalScrollBar();
  return S_OK;
}

HRESULT CDuiScrollProvider::get_VerticallyScrollable(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  ui::ScrollKind* s = ScrollOf(LiveControl());
  if (s == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = s->HasVerticalScrollBar();
  return S_OK;
}

// ScrollItem ------------------------------------------------------------------

HRESULT CDuiScrollItemProvider::ScrollIntoView() {
  ui::Control* c = LiveControl();
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  ui::Control* list_control = c->parent();
  while (list_control != nullptr && !list_control->Answers("List")) list_control = list_control->parent();
  if (list_control == nullptr) return S_OK;
  auto* items = As<ui::Container>(list_control, "IContainer");
  int index = items != nullptr ? items->IndexOf(c) : -1;
  if (index >= 0) As<ui::ListKind>(list_control, "List")->EnsureVisible(index);
  return S_OK;
}

// Selection -------------------------------------------------------------------

HRESULT CDuiSelectionProvider::GetSelection(std::vector<IUnknown*>* out) {
  if (out == nullptr) return E_INVALIDARG;
  out->clear();
  ui::Control* c = LiveControl();
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  if (!c->Answers("List")) return S_OK;
  auto* items = As<ui::Container>(c, "IContainer");
  CDuiAccessibilityManager* m = owner_->Manager();
  if (items == nullptr || m == nullptr) return S_OK;
  for (int i = 0; i < items->count(); ++i) {
    auto* item = As<ui::ListItemKind>(items->ItemAt(i), "ListItem");
    if (item == nullptr || !item->IsSelected()) continue;
    CDuiAccessibilityProvider* p = m->GetProvider(items->ItemAt(i));
    if (p == nullptr) continue;
    p->AddRef();
    out->push_back(static_cast<IRawElementProviderSimple*>(p));
  }
  return S_OK;
}

HRESULT CDuiSelectionProvider::get_CanSelectMultiple(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  if (auto* list = As<ui::ListKind>(c, "List")) *out = list->IsMultiSelect();
  return S_OK;
}

HRESULT CDuiSelectionProvider::get_IsSelectionRequired(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  ui::Control* c = LiveControl();
  if (c == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = AnswersAny(c, {"TabLayout", "AnimationTabLayout"});
  return S_OK;
}

// Window ----------------------------------------------------------------------

ui::HostWindow* CDuiWindowProvider::Window() const {
  if (!owner_->alive() || owner_->paint_manager() == nullptr) return nullptr;
  ui::HostWindow* w = owner_->paint_manager()->host_window();
  return w != nullptr && w->IsWindow() ? w : nullptr;
}

HRESULT CDuiWindowProvider::SetVisualState(WindowVisualState state) {
  ui::HostWindow* w = Window();
  if (w == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  switch (state) {
    case kWindowNormal: w->Show(ui::ShowCommand::kRestore); break;
    case kWindowMaximized: w->Show(ui::ShowCommand::kMaximize); break;
    case kWindowMinimized: w->Show(ui::ShowCommand::kMinimize); break;
    default: break;
  }
  return S_OK;
}

HRESULT CDuiWindowProvider::Close() {
  ui::HostWindow* w = Window();
  if (w == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  // The window's own close handling runs when it takes the message.
  w->PostMessage(ui::kWmClose, 0, 0);
  return S_OK;
}

HRESULT CDuiWindowProvider::WaitForInputIdle(int, bool* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = true;
  return S_OK;
}

HRESULT CDuiWindowProvider::get_CanMaximize(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = (w->Style() & ui::kWsMaximizeBox) != 0;
  return S_OK;
}

HRESULT CDuiWindowProvider::get_CanMinimize(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = (w->Style() & ui::kWsMinimizeBox) != 0;
  return S_OK;
}

HRESULT CDuiWindowProvider::get_IsModal(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = w->HasDisabledOwner();
  return S_OK;
}

HRESULT CDuiWindowProvider::get_WindowVisualState(WindowVisualState* out) {
  if (!Prepare(out, kWindowNormal)) return E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = w->IsIconic() ? kWindowMinimized : w->IsZoomed() ? kWindowMaximized : kWindowNormal;
  return S_OK;
}

HRESULT CDuiWindowProvider::get_WindowInteractionState(WindowInteractionState* out) {
  if (!Prepare(out, kInteractionRunning)) return E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = w->IsEnabled() ? kInteractionReadyForUserInteraction : kInteractionBlockedByModalWindow;
  return S_OK;
}

HRESULT CDuiWindowProvider::get_IsTopmost(bool* out) {
  if (!Prepare(out, false)) return E_INVALIDARG;
  ui::HostWindow* w = Window();
  if (w == nullptr) return UIA_E_ELEMENTNOTAVAILABLE;
  *out = (w->ExStyle() & ui::kWsExTopmost) != 0;
  return S_OK;
}
