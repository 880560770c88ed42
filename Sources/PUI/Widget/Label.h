// A piece of text and nothing else (Label.cpp). Its text, multiLine, maxWidth and
// centerInkY live in the frame's text object; labelType selects the theme colour.
#pragma once

#include "Widget.h"

#include <cstdint>

namespace ke::ui {

class Label : public Widget
{
public:
  static constexpr uint16_t kType = 307;
  static constexpr uint16_t kVersion = 3;
  explicit Label(Widget* parent = nullptr);
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  // The shared re-application, then bold once fontBold is set (never cleared here).
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void RefreshTheme() override;

  // Forward to the text object, without the destroyed check (the manager's own labels).
  void SetMultiLine(bool v);
  void SetMaxWidth(float v);
  void SetCenterInkY(bool v);
  // Stores the value and re-applies the theme colour, always.
  void SetLabelType(uint8_t v);
  bool GetMultiLine() const;
  float GetMaxWidth() const;
  bool GetCenterInkY() const;

  // The script type on the base "Widget" (members only when bindMembers) and its
  // documentation record.
  static void LuaReg(lua_State* L, bool bindMembers = true);

  uint8_t labelType = static_cast<uint8_t>(UILabelType::Normal);
};

// Made once in the widget library (WidgetCasts.cpp): the manager builds its own windows from it.
extern template Label* Widget::AddChild<Label>(Widget*, bool);

} // namespace ke::ui
