// The on/off widget (Checkbox.cpp): a box with a check mark and a label, or a switch
// whose knob eases between the ends and can be dragged.
#pragma once

#include "Widget.h"

#include <cstdint>
#include <string>

namespace ke::ui {

// The checkbox styles. Not a registered engine enum: the script setter keeps its own name
// table and the key/value form stores the number.
enum class UICheckboxType : uint8_t { Normal = 0, Switch = 1 };

class Checkbox : public Widget
{
public:
  static constexpr uint16_t kType = 305;
  static constexpr uint16_t kVersion = 2;
  static constexpr uint8_t kNormal = static_cast<uint8_t>(UICheckboxType::Normal);
  static constexpr uint8_t kSwitch = static_cast<uint8_t>(UICheckboxType::Switch);
  explicit Checkbox(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void ShowNoValueText(bool show) override;
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  // The switch's easing and knob placement.
  void PrepareLayout(UIFrame* frame) override;
  void DrawCustom(Window* window, UIFrame* frame) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& v) override;

  bool IsSwitch() const { return checkboxType == kSwitch; }
  void SetCheckboxType(uint8_t type);
  void SetChecked(bool v);
  void SetLabelText(const std::string& text);
  // Ignored unless h > 0 and finite: the widget becomes round(h × 25/14) × round(h) units.
  void SetSwitchHeight(float h);
  void ApplyCheckboxType();
  void ApplySwitchColors(bool hovered);
  void RefreshCheck();

  static void LuaReg(lua_State* L, bool bindMembers = true);

  bool checked = false;
  uint8_t checkboxType = kNormal;
  UIFrame* mBoxFrame = nullptr;
  UIFrame* mCheckFrame = nullptr;
  UIFrame* mTextFrame = nullptr;
  float mKnobPos = 0.0f;
  float mPressAmount = 0.0f;
  double mLastAnimTime = 0.0;
  bool mDragging = false;
  float mDragStartX = 0.0f;

private:
  void EndPress(bool completed);
  bool IsPressed() const;
  // The last knob placement: an unfinished animation, or a placement made before the
  // frame had its final size, asks for another pass.
  bool mAnimating = false;
  Vec2f mPlacedFor{0.0f, 0.0f};
};

} // namespace ke::ui
