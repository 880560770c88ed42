// The layout and draw node of the UI toolkit: every widget embeds one and creates more for
// its inner parts. Setters compare, tell the owning widget (layout or paint) and store; the
// layout passes write the pixel results back. Depends on the draw data (UIText, UIGlyph).
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "PUI/UIEnums.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::ui {

class Widget;
class UIText;
class UIGlyph;
class ScrollBars;
class DrawList;

class UIFrame
{
public:
  static constexpr uint16_t kType = 325;
  static constexpr uint16_t kVersion = 5;

  UIFrame();
  ~UIFrame();
  UIFrame(const UIFrame&) = delete;
  UIFrame& operator=(const UIFrame&) = delete;

  // Tree. Sub-frames are owned; children is the layout order (sub-frames and child widgets' frames).
  UIFrame* AddChildFrame();
  UIFrame* AddChildFrameFront();
  UIFrame* InsertChildFrameFirst() { return AddChildFrameFront(); }
  void RemoveChildFrame(UIFrame* child);
  uint64_t GetMemoryUsage(const Widget* owner) const;

  // Queries.
  bool IsShown() const;
  bool IsTransformed() const;
  float GetInnerWidth() const { return pixelSize.x - 2.0f * paddingPx.x; }
  float GetContentInsetX() const;
  uint8_t GetCursor() const;
  ScrollBars* GetScrollBarsIfContent() const;
  std::string GetGlyphName() const;
  const std::string& GetText() const;
  Colori GetTextColor() const;
  Vec2f GetTranslatePx() const;

  // The owner's layout hook while this frame is visible.
  void Invalidate();

  // Layout inputs (compare, notify while visible, store).
  void SetPos(const Vec2f& v);
  void SetPosAndType(const Vec2f& v, UIPosType t);
  void SetPosType(UIPosType t);
  void SetSizeOnly(const Vec2f& v);
  void SetSize(const Vec2f& v, UISizeType x, UISizeType y);
  void SetSizeTypes(UISizeType x, UISizeType y);
  void SetSizeTypeX(UISizeType t);
  void SetSizeTypeY(UISizeType t);
  void SetPaddingOverride(const Vec2f& v);
  void SetPadding(const Vec2f& v, UIPropertyMode mode);
  void SetPaddingType(UIPropertyMode mode);
  void ClearPadding() { SetPaddingOverride(Vec2f(0.0f, 0.0f)); }
  void SetMarginOverride(const Vec2f& v);
  void SetMargin(const Vec2f& v, UIPropertyMode mode);
  void SetMarginType(UIPropertyMode mode);
  void ClearMargin() { SetMarginOverride(Vec2f(0.0f, 0.0f)); }
  void SetGap(const Vec2f& v);
  void SetOverflow(uint8_t v);
  void SetEndLine(bool v);
  void SetVisible(bool v);
  void SetGlyphNameOnly(const std::string& name);
  void SetGlyphName(const std::string& name, UITextureScaleMode mode);
  void SetGlyph(const std::string& name, UITextureScaleMode mode, const Colori& color);
  void SetGlyphColor(const Colori& c);
  void SetGlyphScaleMode(UITextureScaleMode mode);
  void SetBorderColor(const Colori& c);
  void SetFrameColor(const Colori& c);

  // Paint-time transform: redraw only.
  void SetTranslate(const Vec2f& v);
  void SetScale(const Vec2f& v);
  void SetScaleOrigin(const Vec2f& v);
  void SetOpacity(float v);
  void MarkTransformDirty();

  // Text.
  UIText* EnsureText();
  void SetText(const std::string& value);
  void SetTextColor(const Colori& c);
  void InvalidateTextMeasure();

  // Layout results.
  void SetLayoutWidth(float w);
  void SetLayoutHeight(float h);

  // Coordinates through the paint-time transforms.
  Vec2f LocalToScreen(Vec2f p) const;
  Vec2f ScreenToLocal(Vec2f p) const;
  Vec2f FrameToScreen(Vec2f p) const { return LocalToScreen(p); }
  std::array<float, 4> ScreenRectToLocal(const std::array<float, 4>& r) const;

  // Colour fade.
  bool UpdateGlyphFade(float dt, float rate);
  static bool StepColor(Colori& shown, const Colori& target, float t);

  // Binary record (type 325, version 5); loads store fields directly, no owner is told.
  void Save(XFile& file) const;
  void Load(XFile& file);
  // Key/value form: keys only for fields off their defaults; a missing key reads the default.
  void Serialize(XNode& node);

  // Fields, in declaration order.
  Vec2f pos{0.0f, 0.0f};
  Vec2f size{100.0f, 100.0f};
  Vec2f padding{0.0f, 0.0f};
  Vec2f margin{0.0f, 0.0f};
  Vec2f gap{0.0f, 0.0f};
  uint8_t alignItems = static_cast<uint8_t>(UIAlign::Start);
  uint8_t alignSelf = static_cast<uint8_t>(UIAlign::Auto);
  uint8_t justifyContent = static_cast<uint8_t>(UIJustify::Start);
  uint8_t posType = 0;
  uint8_t sizeTypeX = 0;
  uint8_t sizeTypeY = 0;
  uint8_t paddingMode = 0;
  uint8_t marginMode = 0;
  uint8_t overflow = 0;
  bool visible = true;
  bool endLine = false;
  const UIGlyph* glyph = nullptr;
  Colori glyphColor{255, 255, 255, 255};
  Colori glyphColorShown{255, 255, 255, 255};
  bool glyphColorSet = false;
  bool glyphFade = true;
  bool drawnOnce = false;
  Colori borderColor{0, 0, 0, 0};
  Colori borderColorShown{0, 0, 0, 0};
  bool borderColorSet = false;
  Colori frameColor{0, 0, 0, 0};
  uint8_t glyphScaleMode = 0;
  std::vector<std::unique_ptr<UIFrame>> subFrames;
  UIFrame* parent = nullptr;
  Widget* owner = nullptr;
  std::vector<UIFrame*> children;
  std::unique_ptr<UIText> text;
  UIFrame* companionFrame = nullptr;
  Colori bgColor{0, 0, 0, 0};
  float rounding = -1.0f;
  std::array<float, 4> cornerRadius{-1.0f, -1.0f, -1.0f, -1.0f};
  std::array<float, 4> cornerShape{1.0f, 1.0f, 1.0f, 1.0f};
  float borderWidth = -1.0f;
  Vec2f translate{0.0f, 0.0f};
  Vec2f scale{1.0f, 1.0f};
  Vec2f scaleOrigin{0.5f, 0.5f};
  float opacity = 1.0f;
  // The draw cache of a transformed frame (PUI/Window paints it); none until needed.
  std::shared_ptr<DrawList> drawList;
  std::array<float, 4> drawListRect{0.0f, 0.0f, 0.0f, 0.0f};
  bool drawListPartial = false;
  bool drawDirty = true;
  Vec2f pixelSize{0.0f, 0.0f};
  std::array<float, 4> rect{0.0f, 0.0f, 0.0f, 0.0f};
  Vec2f relPos{0.0f, 0.0f};
  Vec2f innerSize{0.0f, 0.0f};
  Vec2f outerSize{0.0f, 0.0f};
  Vec2f paddingPx{0.0f, 0.0f};
  Vec2f marginPx{0.0f, 0.0f};
  bool pixelSnap = true;
  bool hitIncludesMargin = false;
  bool keepNegativePos = false;
  Vec2f contentExtent{0.0f, 0.0f};
  Vec2f flowCursor{0.0f, 0.0f};
  float lineBottom = 0.0f;
  bool lineOpen = false;
  // A process-wide construction count: debugging tables name a frame by it, so no
  // address reaches a script.
  uint64_t serial = 0;

private:
  UIFrame* NewChild();
  void NotifyLayout();
  void ApplyColor(Colori& target, Colori& shown, bool& set, const Colori& c);
  Vec2f Forward(Vec2f p, float uiScale) const;
  Vec2f Inverse(Vec2f p, float uiScale) const;
};

} // namespace ke::ui
