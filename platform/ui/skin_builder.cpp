/*
 * Turns layout XML into a control tree in one pass over the children of Window. Build fills the
 * window info and fonts, and gives the first element that is not a font or a skipped tag to
 * BuildElement, which creates the control, sets its attributes and recurses into its children. One
 * BuildState carries the callback, the running count and the error text through the recursion. A
 * failure at any level returns null all the way up, and the unique_ptrs free the half-built tree.
 */
#include "platform/ui/skin_builder.h"

#include <tinyxml2.h>

#include <cstdlib>

#include "platform/ui/button.h"
#include "platform/ui/container.h"
#include "platform/ui/control.h"
#include "platform/ui/label.h"
#include "platform/ui/progress.h"
#include "platform/ui/tab_layout.h"

namespace ui {
namespace {

struct BuildState {
  const SkinBuilder::CreateCallback* create;
  int controls = 0;
  std::string* error;
};

std::unique_ptr<Control> BuildElement(const tinyxml2::XMLElement* e, int depth, BuildState* st) {
  // The root is at depth 1, so 64 levels pass and a 65th fails.
  if (depth > SkinBuilder::kMaxDepth) {
    *st->error = "skin nests too deep";
    return nullptr;
  }
  // Counts over the whole tree, not per branch, and before the control is created.
  if (++st->controls > SkinBuilder::kMaxControls) {
    *st->error = "skin has too many controls";
    return nullptr;
  }
  std::string cls = e->Name();
  std::unique_ptr<Control> control = SkinBuilder::CreateBuiltin(cls);
  // Built-in tags win, so the callback cannot replace them. The test of *st->create skips an empty
  // std::function, which would throw when called.
  if (control == nullptr && *st->create) control = (*st->create)(cls);
  if (control == nullptr) {
    *st->error = "unknown control class: " + cls;
    return nullptr;
  }
  // Attributes are applied in document order, before the control has children.
  for (const tinyxml2::XMLAttribute* a = e->FirstAttribute(); a != nullptr; a = a->Next()) {
    control->SetAttribute(a->Name(), a->Value());
  }
  auto* container = dynamic_cast<Container*>(control.get());
  for (const tinyxml2::XMLElement* c = e->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
    // Tested inside the loop so that a control which cannot hold children still passes when it has
    // none.
    if (container == nullptr) {
      *st->error = cls + " cannot hold children";
      return nullptr;
    }
    std::unique_ptr<Control> child = BuildElement(c, depth + 1, st);
    // The deeper call has already set the error text.
    if (child == nullptr) return nullptr;
    container->Add(std::move(child));
  }
  return control;
}

}  // namespace

std::unique_ptr<Control> SkinBuilder::CreateBuiltin(const std::string& cls) {
  if (cls == "VerticalLayout") return std::make_unique<Container>(Container::Direction::kVertical);
  if (cls == "HorizontalLayout") return std::make_unique<Container>(Container::Direction::kHorizontal);
  if (cls == "Container") return std::make_unique<Container>(Container::Direction::kNone);
  if (cls == "TabLayout") return std::make_unique<TabLayout>();
  if (cls == "Control") return std::make_unique<Control>();
  if (cls == "Label" || cls == "Text") return std::make_unique<Label>();
  if (cls == "Button") return std::make_unique<Button>();
  if (cls == "Progress") return std::make_unique<Progress>();
  return nullptr;
}

std::unique_ptr<Control> SkinBuilder::Build(const std::string& xml, const CreateCallback& create,
                                            SkinWindowInfo* info, std::string* error) {
  std::string dummy;
  if (error == nullptr) error = &dummy;
  tinyxml2::XMLDocument doc;
  if (doc.Parse(xml.data(), xml.size()) != tinyxml2::XML_SUCCESS) {
    *error = std::string("skin XML: ") + doc.ErrorStr();
    return nullptr;
  }
  const tinyxml2::XMLElement* win = doc.FirstChildElement("Window");
  if (win == nullptr) {
    *error = "skin has no Window element";
    return nullptr;
  }
  SkinWindowInfo local;
  if (info == nullptr) info = &local;
  if (const char* size = win->Attribute("size")) {
    // Of the parsed rectangle only left and top are used, as the two members of the size.
    Rect r = ParseRect(size);
    info->size = Size{r.left, r.top};
  }
  if (const char* caption = win->Attribute("caption")) info->caption = ParseRect(caption);
  info->bk_trans = win->BoolAttribute("bktrans", false);
  info->show_shadow = win->BoolAttribute("showshadow", false);

  BuildState st{&create, 0, error};
  std::unique_ptr<Control> root;
  for (const tinyxml2::XMLElement* e = win->FirstChildElement(); e != nullptr; e = e->NextSiblingElement()) {
    std::string name = e->Name();
    if (name == "Font") {
      FontSpec f;
      const char* face = e->Attribute("name");
      f.face = face != nullptr ? face : "";
      f.size_px = e->IntAttribute("size", 12);
      f.bold = e->BoolAttribute("bold", false);
      // A missing id counts as 0, and a repeated id replaces the earlier font.
      info->fonts[e->IntAttribute("id", 0)] = f;
    } else if (name == "Default" || name == "Image" || name == "Style") {
      // Without this skip, such an element ahead of the layout would be taken for the root.
      continue;
    } else if (root == nullptr) {
      root = BuildElement(e, 1, &st);
      // The info may already hold the size and fonts read before the failure.
      if (root == nullptr) return nullptr;
    }
  }
  if (root == nullptr) *error = "skin has no root control";
  return root;
}

}  // namespace ui
