// The curve editor (InterpEdit.cpp): edits a ke::Interp within its 4096-key limit. It
// draws a grid, the curve, each key as rings and each key's tangent handles as arrows
// (its own lines, WidgetPaint.h). A press on empty space adds a key, Ctrl and a press on a
// key removes it, and keys and handles are dragged; a press that changed the curve
// commits once at its end.
#pragma once

#include "Core/Math/Interp.h"
#include "Widget.h"
#include "WidgetPaint.h"

#include <array>
#include <vector>

namespace ke::ui {

// v scaled to length; a zero vector becomes (length, 0).
Vec2f SetVectorLength(const Vec2f& v, float length);

class InterpEdit : public Widget
{
public:
  static constexpr uint16_t kType = 336;
  static constexpr uint16_t kVersion = 1;
  explicit InterpEdit(Widget* parent = nullptr);

  void OnHoverEnd() override;
  void OnPressStart(UIFrame* frame, const Vec2f& pos, uint8_t button) override;
  void OnPressCancel() override { OnPressEnd(); }
  void OnPress(UIFrame*, const Vec2f&) override { OnPressEnd(); }
  void OnMouseMove(UIFrame* frame, const Vec2f& pos) override;
  uint64_t GetMemoryUsage() const override;
  uint16_t GetType() const override { return kType; }
  void Save(XFile& file) const override;
  void Load(XFile& file) override;
  void Serialize(XNode& node) override;
  void ShowNoValueText(bool) override { InvalidateLayout(); }
  void DrawCustom(Window* window, UIFrame* frame) override;
  void RefreshTheme() override;
  lb::Object GetValue(lua_State* L) const override;
  // Throws "InterpEdit::SetValue: value is not Interp".
  void SetValue(const lb::Object& v) override;

  void OnPressEnd();
  // The hit test at a screen point; true when a hovered index changed.
  bool UpdateHover(const Vec2f& screen);
  // Pixel-space directions of a key's tangent handles; (0, 0) where the handle has no length.
  Vec2f OutHandleDirection(int key) const;
  Vec2f InHandleDirection(int key) const;
  // Curve coordinates (x = t, y = 1 − value) and screen pixels; a frame without area maps
  // everything to 0.
  Vec2f ToScreen(const Vec2f& curve) const;
  Vec2f ToCurve(const Vec2f& screen) const;
  // A handle's tip in curve coordinates.
  Vec2f OutHandleTip(int key) const;
  Vec2f InHandleTip(int key) const;
  // The grid, unit lines, curve, handles and key rings for the frame's current rectangle,
  // appended to out in drawing order.
  void BuildLines(std::vector<PaintLine>& out) const;
  // The number of points each curve segment is drawn with.
  int GetCurveSteps() const;

  static void LuaReg(lua_State* L, bool bindMembers = true);

  Interp value;
  int32_t hoveredKey = -1;
  int32_t draggedKey = -1;
  int32_t hoveredOutHandle = -1;
  int32_t draggedOutHandle = -1;
  int32_t hoveredInHandle = -1;
  int32_t draggedInHandle = -1;
  bool changedDuringPress = false;
  float handleLength = 70.0f;
  float arrowLength = 10.0f;
  std::array<float, 4> viewRect{-0.05f, -0.05f, 1.05f, 1.05f};
  Colori handleColor;
  Colori highlightColor{255, 255, 0, 255};

private:
  bool HasArea() const;
  bool IsDragging() const { return draggedKey >= 0 || draggedOutHandle >= 0 || draggedInHandle >= 0; }
  void Changed();
  Vec2f KeyPoint(int key) const;
  Vec2f HandleTip(int key, const Vec2f& direction) const;
  void DrawLine(std::vector<PaintLine>& out, Vec2f from, Vec2f to, const Colori& c, float width) const;
  void DrawHandle(std::vector<PaintLine>& out, int key, const Vec2f& direction, const Colori& c) const;
  void DrawRing(std::vector<PaintLine>& out, const Vec2f& centre, float radius, const Colori& c) const;
  std::vector<PaintLine> mLines; // reused from paint to paint
};

} // namespace ke::ui
