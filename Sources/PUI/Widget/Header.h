// The collapsible section (Header.cpp): a bar with the arrow, an optional switch, the
// label and an optional icon button above the content frame that holds the children.
#pragma once

#include "Widget.h"

#include <cstdint>
#include <string>

namespace ke::ui {

class Header : public Widget
{
public:
  static constexpr uint16_t kType = 304;
  static constexpr uint16_t kVersion = 5;
  static constexpr float kMinHeight = 18.0f;
  static constexpr float kMaxHeight = 1000.0f;
  explicit Header(Widget* parent = nullptr);

  void OnHoverPart(UIFrame* frame) override;
  void OnHoverPartEnd(UIFrame* frame) override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  UIFrame* GetContentFrame() override { return mContentFrame; }
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  // Font changes reach the label's text with a relayout, so it takes the new size.
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  // The switch knob's animation step.
  void PrepareLayout(UIFrame* frame) override;
  void DrawCustom(Window* window, UIFrame* frame) override;
  void RefreshTheme() override;

  void UpdateArrow();
  void UpdateSwitchColor();
  void SetButtonIcon(const std::string& name);
  // Clamped to [kMinHeight, kMaxHeight]; the parts stay centred in the bar.
  void SetHeaderHeight(float h);
  void SetCollapsed(bool v);
  void SetBorder(bool v);
  void SetShowSwitch(bool v);
  // No event; the knob jumps to its end.
  void SetSwitchValue(bool v);
  void SetHeaderColor(const Colori& c);
  void SetHeaderHoverColor(const Colori& c);
  bool IsCollapsed() const { return mCollapsed; }
  bool IsHeaderFrame(const UIFrame* f) const;
  Colori HeaderColor() const;
  Colori HoverColor() const;
  Colori PressColor() const;
  Colori SwitchColor() const;

  static void LuaReg(lua_State* L, bool bindMembers = true);

  bool mBarPressed = false;
  bool mButtonPressed = false;
  bool mCollapsed = false;
  bool mBorder = false;
  float mHeaderHeight = 30.0f;
  bool mShowSwitch = false;
  bool mSwitchValue = false;
  bool mSwitchPressed = false;
  bool mSwitchHovered = false;
  float mKnobPos = 0.0f;
  float mPressAmount = 0.0f;
  double mLastAnimTime = 0.0;
  std::string mButtonIcon;
  Colori mHeaderColor{0, 0, 0, 0};
  bool mHeaderColorSet = false;
  Colori mHeaderHoverColor{0, 0, 0, 0};
  bool mHeaderHoverColorSet = false;
  UIFrame* mBarFrame = nullptr;
  UIFrame* mArrowFrame = nullptr;
  UIFrame* mSwitchFrame = nullptr;
  UIFrame* mKnobFrame = nullptr;
  UIFrame* mLabelFrame = nullptr;
  UIFrame* mIconFrame = nullptr;
  UIFrame* mContentFrame = nullptr;

private:
  void ApplySwitchState(bool v);
  void SyncSiblings();
  bool mAnimating = false;
};

// Made once in the widget library (WidgetCasts.cpp): the manager builds its own windows from it.
extern template Header* Widget::AddChild<Header>(Widget*, bool);

} // namespace ke::ui
