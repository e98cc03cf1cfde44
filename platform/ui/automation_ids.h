// Automation numbers the accessibility layer answers with; they keep the
// values clients know.
#ifndef PLATFORM_UI_AUTOMATION_IDS_H_
#define PLATFORM_UI_AUTOMATION_IDS_H_

namespace uia_ids {

// Control types.
enum ControlType : int {
  kButton = 50000,
  kCalendar = 50001,
  kCheckBox = 50002,
  kComboBox = 50003,
  kEdit = 50004,
  kHyperlink = 50005,
  kImage = 50006,
  kListItem = 50007,
  kList = 50008,
  // Values are written out because the list skips numbers: without its own value this one would
  // become 50009, one past kList, and clients would take a progress bar for another type.
  kProgressBar = 50012,
  kRadioButton = 50013,
  kScrollBar = 50014,
  kSlider = 50015,
  kTab = 50018,
  kText = 50020,
  kTree = 50023,
  kTreeItem = 50024,
  kCustom = 50025,
  kWindow = 50032,
  kPane = 50033,
  kHeader = 50034,
  kHeaderItem = 50035,
};

// Properties.
enum Property : int {
  // Zero lies below the real property numbers, so it cannot be mistaken for one of them.
  kAnyProperty = 0,
  kControlTypeProperty = 30003,
  kLocalizedControlTypeProperty = 30004,
  kNameProperty = 30005,
  kHasKeyboardFocusProperty = 30008,
  kIsKeyboardFocusableProperty = 30009,
  kIsEnabledProperty = 30010,
  kAutomationIdProperty = 30011,
  kClassNameProperty = 30012,
  kHelpTextProperty = 30013,
  kIsControlElementProperty = 30016,
  kIsContentElementProperty = 30017,
  kIsPasswordProperty = 30019,
  kIsOffscreenProperty = 30022,
  kOrientationProperty = 30023,
  kFrameworkIdProperty = 30024,
  kOptimizeForVisualContentProperty = 30111,
  kLiveSettingProperty = 30135,
  kIsPeripheralProperty = 30150,
  kLandmarkTypeProperty = 30157,
  kLocalizedLandmarkTypeProperty = 30158,
  kIsDialogProperty = 30174,
};

// Landmark types: their own range, apart from the control types that the
// skin's landmark codes borrow.
enum LandmarkType : int {
  // A skin landmark code has to be mapped before it is reported as a landmark type: control.cpp
  // stores 50020 for "main", which is kText here, while the landmark is 80002.
  kCustomLandmark = 80000,
  kFormLandmark = 80001,
  kMainLandmark = 80002,
  kNavigationLandmark = 80003,
  kSearchLandmark = 80004,
};

// Patterns.
enum Pattern : int {
  // These enums are unscoped and turn into int silently, so separate ranges and name suffixes are
  // what keep a pattern from passing for a property or a landmark.
  kInvokePattern = 10000,
  kSelectionPattern = 10001,
  kValuePattern = 10002,
  kRangeValuePattern = 10003,
  kScrollPattern = 10004,
  kExpandCollapsePattern = 10005,
  kWindowPattern = 10009,
  kSelectionItemPattern = 10010,
  kTogglePattern = 10015,
  kScrollItemPattern = 10017,
  kItemContainerPattern = 10019,
};

}  // namespace uia_ids

#endif  // PLATFORM_UI_AUTOMATION_IDS_H_
