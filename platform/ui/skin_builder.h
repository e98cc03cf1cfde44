// Builds a control tree from the skin's layout XML.
#ifndef PLATFORM_UI_SKIN_BUILDER_H_
#define PLATFORM_UI_SKIN_BUILDER_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/ui/ui_types.h"

namespace ui {

class Control;

// What the <Window> element and its <Font> children say.
struct SkinWindowInfo {
  Size size;
  Rect caption;
  bool bk_trans = false;
  bool show_shadow = false;
  std::map<int, FontSpec> fonts;
};

class SkinBuilder {
 public:
  // A hostile or broken layout cannot nest or grow without bound.
  static constexpr int kMaxDepth = 64;
  static constexpr int kMaxControls = 20000;

  // Returns a new control for a class the toolkit does not know, or null.
  using CreateCallback = std::function<std::unique_ptr<Control>(const std::string& class_name)>;

  // Null on a parse error, a missing root, or an unknown class; *error says which.
  static std::unique_ptr<Control> Build(const std::string& xml, const CreateCallback& create,
                                        SkinWindowInfo* info, std::string* error);
  // A control of a class the toolkit knows by its skin tag, or null.
  static std::unique_ptr<Control> CreateBuiltin(const std::string& class_name);
};

}  // namespace ui

#endif  // PLATFORM_UI_SKIN_BUILDER_H_
