// A one-unit rule across its line, ending the line (Separator.cpp): the frame glyph
// "solid" in the theme's InputBorder, with the background frame off.
#pragma once

#include "Widget.h"

#include <cstdint>

namespace ke::ui {

class Separator : public Widget
{
public:
  static constexpr uint16_t kType = 334;
  static constexpr uint16_t kVersion = 1;
  explicit Separator(Widget* parent = nullptr);
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  Vec2f GetDefaultPadding(const Theme& scaled) const override;
  Vec2f GetDefaultMargin(const Theme& scaled) const override;
  // The shared re-application clears the frame glyph with the background frame; the line
  // is put back so a rebuilt or duplicated Separator still draws.
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void RefreshTheme() override;

  // The script type on the base "Widget" (members only when bindMembers) and its
  // documentation record.
  static void LuaReg(lua_State* L, bool bindMembers = true);

private:
  void ApplyLine();
};

} // namespace ke::ui
