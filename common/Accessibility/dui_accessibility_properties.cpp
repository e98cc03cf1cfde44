/*
 * Turns a live control into the values that automation clients read. GetElementPropertyValue is
 * the entry point: it works out the control type once, then switches on the property id and fills
 * a variant, leaning on the helpers for name, visibility and landmarks. An empty variant means
 * there is nothing to report for that id. Nothing is cached here, so answers follow the control's
 * state at the moment of the query. Apart from GetControlTypeId and IsOffscreen, the functions
 * taking a control expect it to be non-null.
 */
#include "common/Accessibility/dui_accessibility_properties.h"

#include <initializer_list>

#include "platform/ui/automation_ids.h"
#include "platform/ui/container.h"
#include "platform/ui/control.h"
#include "platform/ui/control_kinds.h"

namespace {

bool ControlAnswersAny(ui::Control* c, std::initializer_list<const char*> names) {
  for (const char* n : names) {
    if (c->Answers(n)) return true;
  }
  return false;
}

struct TypeRow {
  std::initializer_list<const char*> kinds;
  int type;
};

}  // namespace

int GetControlTypeId(ui::Control* c) {
  if (c == nullptr) return uia_ids::kCustom;
  // Tested ahead of the table because a control that answers to both Option and Button would stop
  // at the Button row. One that also answers to CheckBox skips this line and matches the first
  // row.
  if (c->Answers("Option") && !c->Answers("CheckBox")) return uia_ids::kRadioButton;
  // Rows after the radio-button test, in first-match order.
  static const TypeRow kRows[] = {
      {{"CheckBox"}, uia_ids::kCheckBox},
      {{"Button"}, uia_ids::kButton},
      {{"Edit", "RichEdit"}, uia_ids::kEdit},
      {{"Slider"}, uia_ids::kSlider},
      {{"Progress"}, uia_ids::kProgressBar},
      {{"Combo", "ComboBox"}, uia_ids::kComboBox},
      {{"TreeView"}, uia_ids::kTree},
      {{"List"}, uia_ids::kList},
      {{"TreeNode"}, uia_ids::kTreeItem},
      {{"ListItem", "ListElement", "ListTextElement", "ListLabelElement", "ListContainerElement"},
       uia_ids::kListItem},
      {{"TabLayout", "AnimationTabLayout"}, uia_ids::kTab},
      {{"ScrollBar"}, uia_ids::kScrollBar},
      {{"ListHeader"}, uia_ids::kHeader},
      {{"ListHeaderItem"}, uia_ids::kHeaderItem},
      {{"ListFooter", "DateTime", "IPAddress", "WebBrowser", "ColorPalette", "Flash", "ActiveX"},
       uia_ids::kPane},
      {{"Text", "Label", "TextScroll"}, uia_ids::kText},
      {{"GifAnim", "FrameAnimation"}, uia_ids::kImage},
      {{"Container", "VerticalLayout", "HorizontalLayout", "ChildLayout", "TileLayout",
        "IContainer"},
       uia_ids::kPane},
      {{"RoundImage"}, uia_ids::kImage},
  };
  // Row order decides for controls with several kinds: one answering to both ListContainerElement
  // and Container becomes a list item, because that row comes before the container row.
  for (const TypeRow& row : kRows) {
    if (ControlAnswersAny(c, row.kinds)) return row.type;
  }
  return uia_ids::kCustom;
}

// Ids without a row, such as 50025 or 50036, fall through to the text at the end.
std::string GetControlTypeName(int id) {
  static const struct {
    int id;
    const char* name;
  } kNames[] = {
      {50000, "按钮"},   {50001, "日历"},     {50002, "复选框"},   {50003, "下拉框"},
      {50004, "编辑框"}, {50005, "超链接"},   {50006, "图像"},     {50007, "列表项"},
      {50008, "列表"},   {50009, "菜单"},     {50010, "菜单栏"},   {50011, "菜单项"},
      {50012, "进度条"}, {50013, "单选按钮"}, {50014, "滚动条"},   {50015, "滑块"},
      {50016, "数值调节"}, {50017, "状态栏"}, {50018, "选项卡"},   {50019, "选项卡项"},
      {50020, "文本"},   {50021, "工具栏"},   {50022, "提示框"},   {50023, "树形控件"},
      {50024, "树形项"}, {50026, "分组"},     {50027, "滑块手柄"}, {50028, "数据表格"},
      {50029, "数据项"}, {50030, "文档"},     {50031, "分割按钮"}, {50032, "窗口"},
      {50033, "窗格"},   {50034, "标题栏"},   {50035, "标题项"},   {50037, "标题栏"},
      {50039, "语义缩放"}, {50040, "应用栏"},
  };
  for (const auto& n : kNames) {
    if (n.id == id) return n.name;
  }
  return "自定义";
}

namespace {

// Visible as the toolkit keeps it: a tab layout hides its unselected items
// without clearing their own flag.
bool Visible(ui::Control* c) {
  // Asks the direct parent only; IsOffscreen repeats the test up the chain.
  ui::Container* parent = c->parent();
  return c->visible() && (parent == nullptr || parent->ShowsChild(c));
}

bool Empty(const ui::Rect& r) { return r.left >= r.right || r.top >= r.bottom; }

// Strict comparisons make touching edges count as apart: a right edge of 100 does not meet a left
// edge of 100.
bool Intersects(const ui::Rect& a, const ui::Rect& b) {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

}  // namespace

// Each ancestor is compared with the control's own rectangle, not with the
// running intersection.
bool IsOffscreen(ui::Control* c) {
  if (c == nullptr || !Visible(c)) return true;
  const ui::Rect& rc = c->GetPos();
  if (Empty(rc)) return true;
  // For example, a control spanning 0 to 100 across, inside a parent at 0 to 50 and a grandparent
  // at 60 to 200, overlaps both, so it counts as on screen although the three share no area.
  for (ui::Control* p = c->parent(); p != nullptr; p = p->parent()) {
    if (!Visible(p)) return true;
    if (!Intersects(rc, p->GetPos())) return true;
  }
  return false;
}

std::string GetElementName(ui::Control* c) {
  if (c->Answers("Edit") || c->Answers("RichEdit")) return c->name();
  // Text wins over title, and the toolkit name comes last. When all three are empty the result is
  // empty and the name property stays unset.
  if (!c->text().empty()) return c->text();
  if (!c->title().empty()) return c->title();
  return c->name();
}

int LandmarkTypeForCode(int code) {
  switch (code) {
    case 0: return 0;
    case uia_ids::kText: return uia_ids::kMainLandmark;          // "main"
    case uia_ids::kCustom: return uia_ids::kNavigationLandmark;  // "navigation"
    case 50027: return uia_ids::kSearchLandmark;                 // "search"
    case 50026: return uia_ids::kFormLandmark;                   // "form"
    default: return uia_ids::kCustomLandmark;                    // "toolbar" and others
  }
}

namespace {

// Keep these codes in step with LandmarkTypeForCode. Code 50000 has no case there and becomes a
// custom landmark, so this text is what tells it from other custom ones.
const char* LocalizedLandmark(int code) {
  switch (code) {
    case 50000: return "工具栏";
    case 50020: return "主区域";
    case 50025: return "导航";
    case 50026: return "表单";
    case 50027: return "搜索";
    default: return "区域";
  }
}

// An empty string leaves the variant empty instead of reporting a blank value.
void SetStr(uia::Variant* out, const std::string& s) {
  if (!s.empty()) *out = uia::Variant::Str(s);
}

std::string ClassName(ui::Control* c) { return std::string(c->GetClass()) + "UI"; }

}  // namespace

void GetElementPropertyValue(ui::Control* c, int id, uia::Variant* out) {
  *out = uia::Variant();
  const int type = GetControlTypeId(c);
  switch (id) {
    case uia_ids::kControlTypeProperty: *out = uia::Variant::I4(type); break;
    case uia_ids::kLocalizedControlTypeProperty:
      *out = uia::Variant::Str(GetControlTypeName(type));
      break;
    case uia_ids::kNameProperty: SetStr(out, GetElementName(c)); break;
    case uia_ids::kHasKeyboardFocusProperty: *out = uia::Variant::Bool(c->focused()); break;
    case uia_ids::kIsKeyboardFocusableProperty:
      *out = uia::Variant::Bool(c->enabled() && Visible(c) && c->keyboard_enabled());
      break;
    case uia_ids::kIsEnabledProperty: *out = uia::Variant::Bool(c->enabled()); break;
    case uia_ids::kAutomationIdProperty: SetStr(out, c->name()); break;
    case uia_ids::kClassNameProperty: SetStr(out, ClassName(c)); break;
    case uia_ids::kHelpTextProperty: SetStr(out, c->tooltip()); break;
    // Both properties share one answer. Panes, headers, scroll bars and controls whose class is
    // plain Control report false; a Button reports true.
    case uia_ids::kIsControlElementProperty:
    case uia_ids::kIsContentElementProperty:
      *out = uia::Variant::Bool(type != uia_ids::kPane && type != uia_ids::kHeader &&
                                type != uia_ids::kScrollBar && ClassName(c) != "ControlUI");
      break;
    case uia_ids::kIsPasswordProperty: {
      // The cast relies on the name Edit yielding an EditKind pointer; a control without that
      // interface reports false.
      auto* edit = static_cast<ui::EditKind*>(c->GetInterface("Edit"));
      *out = uia::Variant::Bool(edit != nullptr && edit->IsPasswordMode());
      break;
    }
    case uia_ids::kIsOffscreenProperty: *out = uia::Variant::Bool(IsOffscreen(c)); break;
    case uia_ids::kOrientationProperty: *out = uia::Variant::I4(0); break;
    case uia_ids::kFrameworkIdProperty: *out = uia::Variant::Str("DuiLib"); break;
    case uia_ids::kOptimizeForVisualContentProperty: *out = uia::Variant::Bool(false); break;
    case uia_ids::kLiveSettingProperty: *out = uia::Variant::I4(0); break;
    case uia_ids::kIsPeripheralProperty: *out = uia::Variant::Bool(false); break;
    case uia_ids::kLandmarkTypeProperty:
      // Code 0 means no landmark, so the variant stays empty rather than carrying a zero.
      if (c->landmark() != 0) *out = uia::Variant::I4(LandmarkTypeForCode(c->landmark()));
      break;
    case uia_ids::kLocalizedLandmarkTypeProperty:
      if (c->landmark() != 0) *out = uia::Variant::Str(LocalizedLandmark(c->landmark()));
      break;
    case uia_ids::kIsDialogProperty: *out = uia::Variant::Bool(false); break;
    default: break;
  }
}
