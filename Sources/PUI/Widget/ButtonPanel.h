// A container that behaves as one button (ButtonPanel.cpp): Button styles and toggle
// value; hover comes from its own flag, which its descendants' hovers also set.
#pragma once

#include "Widget.h"

#include <cstdint>

namespace ke::ui {

class ButtonPanel : public Widget
{
public:
  static constexpr uint16_t kType = 312;
  static constexpr uint16_t kVersion = 1;
  explicit ButtonPanel(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  UIFrame* GetContentFrame() override { return &mFrame; }
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& v) override;

  void SetButtonType(uint8_t type);
  void SetValue(bool v);
  void ApplyTypeColor();
  void ApplyHoverColor();

  static void LuaReg(lua_State* L, bool bindMembers = true);

  uint8_t buttonType = static_cast<uint8_t>(UIButtonType::Normal);
  bool value = false;
  // Kept in the records: a panel saved while hovered loads hovered until the pointer
  // has entered and left it once.
  bool mHovered = false;

private:
  void ApplyStateColor();
};

} // namespace ke::ui
