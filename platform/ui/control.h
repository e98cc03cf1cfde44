// Base of every control in the skin's tree: position, attributes, drawing.
#ifndef PLATFORM_UI_CONTROL_H_
#define PLATFORM_UI_CONTROL_H_

#include <cstdint>
#include <string>

#include "platform/ui/ui_types.h"

typedef struct _cairo cairo_t;

namespace ui {

class Container;
class PaintManager;

struct UiEvent {
  enum Type { kMouseEnter, kMouseLeave, kButtonDown, kButtonUp, kTimer };
  Type type = kMouseEnter;
  int x = 0;
  int y = 0;
  uintptr_t timer_id = 0;  // the control's own id for kTimer
};

class Control {
 public:
  Control();
  virtual ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  virtual const char* GetClass() const { return "Control"; }
  // The control as the named kind, or null: a control answers its own
  // kind's name and those of the kinds it derives from.
  virtual void* GetInterface(const std::string& name);
  bool Answers(const std::string& name) { return GetInterface(name) != nullptr; }
  // What a key or an automation client does to the control; false when it
  // is hidden or disabled. A button answers with its "click".
  // May delete this.
  virtual bool Activate();
  // Applies one skin attribute; names a control does not know are ignored,
  // as the skin format allows.
  virtual void SetAttribute(const std::string& name, const std::string& value);

  // Layout result, in window design units.
  virtual void SetPos(const Rect& rc);
  const Rect& GetPos() const { return pos_; }
  // Size the parent layout should give: 0 means "share what is left".
  int fixed_width() const { return fixed_width_; }
  int fixed_height() const { return fixed_height_; }
  const Rect& padding() const { return padding_; }
  bool is_float() const { return float_; }
  const Rect& float_pos() const { return float_pos_; }

  virtual Control* FindControl(const std::string& name);
  // Topmost visible control under the point that takes the mouse.
  virtual Control* HitTest(int x, int y);
  virtual void Paint(cairo_t* cr);
  // Called once the whole tree is attached to its paint manager.
  virtual void DoInit() {}
  virtual void DoEvent(const UiEvent& event) {}
  virtual bool TakesMouse() const { return mouse_enabled_; }

  void AttachManager(PaintManager* manager, Container* parent);
  PaintManager* manager() const { return manager_; }
  Container* parent() const { return parent_; }

  const std::string& name() const { return name_; }
  void set_name(const std::string& name) { name_ = name; }
  const std::string& text() const { return text_; }
  virtual void SetText(const std::string& text);
  bool visible() const { return visible_; }
  virtual void SetVisible(bool visible);
  // A control is shown only when it and every ancestor are visible.
  bool IsShown() const;
  bool enabled() const { return enabled_; }
  bool keyboard_enabled() const { return keyboard_enabled_; }
  // Whether keys can reach the control now: shown, enabled, and of a kind
  // that takes focus (buttons; the skin's "keyboard" word can change it).
  bool CanTakeFocus() const { return keyboard_enabled_ && enabled_ && IsShown(); }
  const std::string& tooltip() const { return tooltip_; }
  const std::string& title() const { return title_; }
  // Landmark code from the skin's "landmark" word; 0 for none.
  int landmark() const { return landmark_; }
  bool focused() const;
  virtual void SetEnabled(bool enabled);
  const std::string& bk_image() const { return bk_image_; }
  void set_bk_image(const std::string& image) { bk_image_ = image; }
  int font() const { return font_; }
  Color text_color() const { return text_color_; }

  void Invalidate();

 protected:
  virtual void PaintBkColor(cairo_t* cr);
  virtual void PaintBkImage(cairo_t* cr);
  virtual void PaintStatusImage(cairo_t* cr) {}
  virtual void PaintText(cairo_t* cr) {}
  // Draws an image attribute into the control's rectangle.
  bool DrawImage(cairo_t* cr, const std::string& image);

  PaintManager* manager_ = nullptr;  // Not owned; outlives the tree.
  Container* parent_ = nullptr;      // Not owned; owns this.
  std::string name_;
  std::string text_;
  Rect pos_;
  Rect float_pos_;
  Rect padding_;
  int fixed_width_ = 0;
  int fixed_height_ = 0;
  bool float_ = false;
  bool visible_ = true;
  bool enabled_ = true;
  bool mouse_enabled_ = true;
  // Labels, images and layouts take no focus; kinds that act on keys set it.
  bool keyboard_enabled_ = false;
  std::string tooltip_;
  std::string title_;
  int landmark_ = 0;
  std::string bk_image_;
  Color bk_color_ = 0;
  int font_ = -1;
  Color text_color_ = 0xFF000000;
  Color disabled_text_color_ = 0xFFA7A6AA;
  Rect text_padding_;
  // Horizontal alignment of text: 0 left, 1 centre, 2 right.
  int align_ = 0;
};

// "#AARRGGBB", "#RRGGBB" or "0xAARRGGBB"; 0 for anything else.
Color ParseColor(const std::string& value);
// "l,t,r,b"; missing numbers stay 0.
Rect ParseRect(const std::string& value);
bool ParseBool(const std::string& value);

}  // namespace ui

#endif  // PLATFORM_UI_CONTROL_H_
