// What an element reports about its control: control type, its display
// name, name, states. Computed from the live control on every query.
#ifndef COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_PROPERTIES_H_
#define COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_PROPERTIES_H_

#include <string>

#include "platform/ui/automation.h"

namespace ui {
class Control;
}

// The first matching kind wins; derived kinds are tested before their bases.
int GetControlTypeId(ui::Control* control);
// Display name of a control type (never empty).
std::string GetControlTypeName(int control_type_id);
// Hidden, empty, or lying outside one of its ancestors.
bool IsOffscreen(ui::Control* control);
// The element's accessible name (edits are named by their toolkit name,
// never by what is typed into them).
std::string GetElementName(ui::Control* control);
// Landmark id for a skin landmark code (0: none).
int LandmarkTypeForCode(int landmark_code);
// Fills an element's property; unknown properties stay empty.
void GetElementPropertyValue(ui::Control* control, int property_id, uia::Variant* out);

#endif  // COMMON_ACCESSIBILITY_DUI_ACCESSIBILITY_PROPERTIES_H_
