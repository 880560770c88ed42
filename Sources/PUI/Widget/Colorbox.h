// The colour swatch (Colorbox.cpp): the colour drawn opaque over the swatch frame and, at
// the right end, as a checkerboard seen through it so its alpha shows. A press hands the
// box to the manager's colour pick; the picked colour comes back through `value`.
#pragma once

#include "Widget.h"
#include "WidgetPaint.h"

#include <array>
#include <vector>

namespace ke::ui {

class Colorbox : public Widget
{
public:
  static constexpr uint16_t kType = 311;
  static constexpr uint16_t kVersion = 1;
  // Corner masks of the two swatch parts: bit k is corner k (top-left 0, clockwise).
  static constexpr uint8_t kLeftCorners = 9;
  static constexpr uint8_t kRightCorners = 6;
  explicit Colorbox(Widget* parent = nullptr);

  void OnHoverStart() override;
  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override;
  void OnPress(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  void ApplyStyle() override;
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void DrawCustom(Window* window, UIFrame* frame) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  void SetValue(const lb::Object& v) override;

  // One swatch part for window-pixel rectangles S (swatch frame) and F (widget frame): the
  // opaque block, then the checker cells, each with its colour before the disabled tint.
  struct Part
  {
    Rectf rect;
    uint8_t corners = 0;
    std::vector<PaintQuad> quads;
  };
  void BuildParts(const std::array<float, 4>& S, const std::array<float, 4>& F, float uiScale, Part& opaque,
                  Part& alpha) const;
  // The corner radius of a part: the widget's rounding in pixels, at most half of F's
  // smaller side, less the inset, at most half of R's smaller side.
  float PartRadius(const Rectf& R, float inset, const std::array<float, 4>& F, float uiScale) const;
  bool PushPartClip(Window* window, const Rectf& R, float inset, uint8_t corners);

  static void LuaReg(lua_State* L, bool bindMembers = true);

  Colorf value{1.0f, 1.0f, 1.0f, 1.0f};
  UIFrame* mSwatchFrame = nullptr;

private:
  void ApplyRestColor();
  Part mOpaque;
  Part mAlpha;
};

} // namespace ke::ui
