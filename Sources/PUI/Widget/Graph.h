// The bar graph (Graph.cpp): a rolling history of samples, each with its own bar colour,
// the newest at the right edge, with dashed horizontal reference lines over the bars. It
// draws its own solid quads (WidgetPaint.h); samples and thresholds are runtime data,
// neither saved nor copied.
#pragma once

#include "Widget.h"
#include "WidgetPaint.h"

#include <array>
#include <vector>

namespace ke::ui {

class Graph : public Widget
{
public:
  static constexpr uint16_t kType = 335;
  static constexpr uint16_t kVersion = 1;
  explicit Graph(Widget* parent = nullptr);

  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void DrawCustom(Window* window, UIFrame* frame) override;

  // Any sample is stored; one that is no number draws as the one-pixel bar.
  void Push(float value, const Colori& color);
  void Clear();
  void AddThreshold(float value, const Colori& color);
  void ClearThresholds();
  // At least 1; the oldest samples beyond it drop off.
  void SetMaxBars(int32_t n);
  void SetMaxValue(float v);
  // Clamped to 0..1; NaN is 0.
  void SetBarFill(float f);

  // The bars, then the threshold dashes, for a frame rectangle (x0, y0, x1, y1) in window
  // pixels; appended to out in drawing order.
  void BuildQuads(const std::array<float, 4>& rect, std::vector<PaintQuad>& out) const;

  static void LuaReg(lua_State* L, bool bindMembers = true);

  // Oldest first, colours kept in step. Plain arrays: a full history drops its oldest
  // sample by a move of the rest, and clearing keeps the room for the next samples.
  std::vector<float> values;
  std::vector<Colori> colors;
  int32_t maxBars = 160;
  float maxValue = 1.0f;
  float barFill = 0.85f;
  std::vector<float> thresholds;
  std::vector<Colori> thresholdColors;

private:
  void TrimTo(size_t n);
  std::vector<PaintQuad> mQuads; // reused from paint to paint
};

} // namespace ke::ui
