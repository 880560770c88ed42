// The value slider (Slider.cpp): a track, a fill from the track's start to the thumb's
// centre and a round thumb with a ring, all child frames the widget base draws; with two
// scalars a two-dimensional pad (no track, the thumb moves both ways). Pressing anywhere
// jumps the value there and dragging follows the pointer. The UI manager's value bubble
// asks FormatValue and IsOverThumb.
#pragma once

#include "Core/Math/Range.h"
#include "Widget.h"

#include <string>

namespace ke::ui {

class Slider : public Widget
{
public:
  // An RGBA8 colour with a set flag: unset means the part's theme (or stock) colour.
  struct OptionalColor
  {
    Colori color{0, 0, 0, 0};
    bool set = false;
    bool operator==(const OptionalColor&) const = default;
  };

  static constexpr uint16_t kType = 309;
  static constexpr uint16_t kVersion = 2;
  explicit Slider(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  // The shared re-application, the track rounding, the parts and their colours.
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  // Thumb and fill are hidden while the widget shows no value.
  void ShowNoValueText(bool show) override;
  void PrepareLayout(UIFrame* frame) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  // Throws "Slider::SetValue: nil value" or "Slider::SetValue: invalid type".
  void SetValue(const lb::Object& v) override;

  // Sizes and places the four parts from the frame's laid-out size.
  void LayoutParts();
  void ApplyColors(bool hovered);
  // The bubble's text and anchor (screen pixels); false for two scalars or showValue off.
  bool FormatValue(std::string& text, Vec2f& anchor) const;
  // Whether a screen point lies on the thumb's vertical strip (edges included).
  bool IsOverThumb(const Vec2f& screen) const;
  void SetSliderType(uint8_t type);
  // The bubble text alone: "%.0f" for an integer slider, else 2 decimals for a range of
  // width at most 2 and 1 decimal otherwise, in the C locale.
  std::string FormatValueText() const;
  // Sets the value from a point in the widget frame's pixel space.
  void SetFromPointer(const Vec2f& p);

  // The setters the script members use: store on a change, then lay out or recolour.
  void SetThumbSize(float v);
  void SetTrackHeight(float v);
  void SetTrackRounding(float v);
  void SetThumbBorderWidth(float v);
  void SetPartColor(OptionalColor& field, const Colori& c);
  // The colours the parts show when not hovered.
  Colori GetTrackColor() const;
  Colori GetFillColor() const;
  Colori GetThumbColor() const;
  Colori GetThumbBorderColor() const;
  Colori GetHoverColor() const;
  // The ring width as the script reads it: the stored one, or 13 % of the placed thumb.
  float GetThumbBorderWidth() const;

  static void LuaReg(lua_State* L, bool bindMembers = true);

  uint8_t sliderType = static_cast<uint8_t>(UISliderType::Normal);
  Vec2f value{0.0f, 0.0f};
  uint8_t scalars = 1;
  bool integer = false;
  Rangef range{0.0f, 1.0f};
  float thumbSize = 20.0f;
  float trackHeight = 12.0f;
  float trackRounding = -1.0f;
  float thumbBorderWidth = -1.0f;
  float resolvedThumbSize = 20.0f;
  bool showValue = true;
  OptionalColor trackColor;
  OptionalColor fillColor;
  OptionalColor thumbColor;
  OptionalColor thumbBorderColor;
  OptionalColor hoverColor;
  UIFrame* trackFrame = nullptr;
  UIFrame* fillFrame = nullptr;
  UIFrame* thumbBoxFrame = nullptr;
  UIFrame* thumbFrame = nullptr;

private:
  void ApplyRingWidth();
};

} // namespace ke::ui
