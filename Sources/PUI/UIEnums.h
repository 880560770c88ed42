// Enumerations of the UI toolkit that window scripts and widget documents use by name.
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order (UIEnumRegistration.h).
#pragma once

#include <cstdint>

namespace ke::ui {

enum class UIPosType : uint8_t {
  Inline = 0,
  Fixed = 1,
  Percent = 2,
};

enum class UISizeType : uint8_t {
  Units = 0,
  Percent = 1,
  ByContent = 2,
  Ratio = 3,
};

enum class UIPropertyMode : uint8_t {
  Default = 0,
  Inherit = 1,
  Override = 2,
};

enum class UITextAlign : uint8_t {
  Left = 0,
  Center = 1,
  Right = 2,
  Stretch = 3,
};

enum class WidgetEvent : uint16_t {
  OnHover = 1,
  OnHoverEnd = 2,
  OnFocus = 3,
  OnFocusEnd = 4,
  OnPressStart = 5,
  OnPressCancel = 6,
  OnPress = 7,
  OnMouseMove = 8,
  OnKeyUp = 10,
  OnKeyDown = 9,
  OnValueChange = 11,
  OnDragStart = 12,
  OnDragOver = 13,
  OnDragLeave = 15,
  OnDragEnd = 14,
  OnButtonPress = 19,
  OnSwitchChange = 20,
  None = 0,
};

// Widget events raised and dispatched by name like the others, but kept out of the
// registered enum so scripts never see them as its values.
inline constexpr uint16_t kWidgetEventOnRightPress = 16;
inline constexpr uint16_t kWidgetEventOnValueCommit = 17;
inline constexpr const char* kWidgetEventOnRightPressName = "OnRightPress";
inline constexpr const char* kWidgetEventOnValueCommitName = "OnValueCommit";

enum class UIInputType : uint8_t {
  Text = 1,
  Int = 2,
  Float = 3,
};

enum class UIButtonType : uint8_t {
  Gray = 1,
  Normal = 2,
  Suggest = 3,
  Transparent = 4,
  Silent = 5,
  Toggle = 6,
};

enum class UISliderType : uint8_t {
  Normal = 1,
  Transparent = 2,
};

enum class UITextureScaleMode : uint8_t {
  Stretch = 0,
  Fit = 1,
  FitWidth = 2,
  FitHeight = 3,
  FrameStretch = 4,
};

enum class UILabelType : uint8_t {
  Normal = 0,
  Label = 1,
};

enum class UIRelativeTo : uint8_t {
  Viewport = 0,
  Window = 1,
};

enum class UIAlign : uint8_t {
  Auto = 0,
  Start = 1,
  Center = 2,
  End = 3,
  Stretch = 4,
};

enum class UIJustify : uint8_t {
  Start = 0,
  Center = 1,
  End = 2,
  SpaceBetween = 3,
  SpaceAround = 4,
};

enum class UIOverflow : uint8_t {
  Hidden = 0,
  Wrap = 1,
};

} // namespace ke::ui
