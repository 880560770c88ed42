// A vector of two to four components edited as a row of numeric Inputboxes (Vectorbox.cpp):
// boxes "i0".."i3" with Panel spacers "sp1".."sp3" between them, made and kept in step by
// the Vectorbox. It is compound: the boxes' value changes and commits arrive here as one
// event carrying the whole vector, and its record never saves them.
#pragma once

#include "Core/Math/Range.h"
#include "Inputbox.h"

#include <array>
#include <memory>

namespace ke::ui {

class Vectorbox : public Widget
{
public:
  static constexpr uint16_t kType = 308;
  static constexpr uint16_t kVersion = 4;

  explicit Vectorbox(Widget* parent = nullptr);

  void FireValueChange() override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  Vec2f GetDefaultPadding(const Theme& scaled) const override;
  UIFrame* GetContentFrame() override { return &mFrame; }
  bool IsCompound() const override { return true; }
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void ShowNoValueText(bool hide) override;
  void SetSizeTypeY(uint8_t t) override;
  void SetFontSize(float size) override;
  void SetFontBold(bool bold) override;
  void SetFontName(const std::string& name) override;
  void FireValueCommit() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& value) override;

  void SetScalars(uint8_t n);
  void SetInteger(bool b);
  void SetRange(const Rangef& r);
  double GetWrap() const { return wrap; }
  void SetWrap(double w);
  void SetDecimals(int64_t n);
  void SetInputsPadding(const Vec2f& p);
  void SetInputsPaddingMode(uint8_t m);
  void RebuildInputs();
  void ApplyInputsLayout();
  void PushValueToInputs();
  void CollectInputValues();
  // The box of component i, null when it does not exist (or was destroyed elsewhere).
  Inputbox* GetInput(size_t i) const;

  static void LuaReg(lua_State* L, bool bindMembers = true);

  uint8_t scalars = 0;
  bool integer = false;
  Vec4f value{0.0f, 0.0f, 0.0f, 0.0f};
  Vec2f inputsPadding{12.0f, 12.0f};
  uint8_t inputsPaddingMode = static_cast<uint8_t>(UIPropertyMode::Default);
  int8_t decimals = -1;
  Rangef range;
  double wrap = 0.0;
  std::array<std::weak_ptr<Widget>, 4> mInputs;
};

} // namespace ke::ui
