// The text of one layout frame: the UTF-8 string, every style and effect parameter that
// decides how it is drawn, the layout result (lines of placed glyphs, size, ink bounds),
// the compiled glyph mesh the window's draw list copies, and the editing state of the input
// box. The frame creates it on first use and owns it; the text tells its frame about every
// change that needs a new layout or a new mesh.
//
// The text reaches its frame through UITextFrameSeam (invalidate the frame, the frame's
// box for GetTextOrigin and the caret) and the text layout through two hooks, the compiler
// that CompileText runs and the glyph-mesh builder that GetCompiled runs; both default to
// the text layout (UITextLayout.h).
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ke::render {
class Texture;
}

namespace ke::ui {

class UIFrame;
class UIGlyph;
class UIText;

// A placed code point of a line (line feeds and spaces included).
struct UITextGlyph
{
  const UIGlyph* glyph = nullptr; // the font's glyph, null when it has none
  float x = 0.0f;                 // pen x inside the line (px)
  float y = 0.0f;
  float advance = 0.0f; // glyph advance × glyphScale
  uint64_t offset = 0;  // byte offset of the code point in the text
};

struct UITextLine
{
  std::vector<UITextGlyph> glyphs;
  float x = 0.0f; // lines are left-aligned inside the block
  float y = 0.0f; // base line inside the block
  float width = 0.0f;
  float height = 0.0f;
  bool closed = false;
  float glyphScale = 1.0f;
  uint64_t end = 0; // byte offset where the line ends
};

// A text's compiled quads: commands (kind 1 switches the texture, kind 0 draws count
// indices from first), per-vertex streams and five optional packed parameter streams
// (edge, shape, reveal, warp, pattern), each empty until a quad with a non-zero word.
struct GlyphMesh
{
  struct Command
  {
    uint16_t kind = 0;
    uint32_t first = 0;
    uint32_t count = 0;
    std::shared_ptr<render::Texture> texture;
  };
  static constexpr size_t kParamStreams = 5;

  std::vector<Command> commands;
  std::vector<Vec2f> positions;
  std::vector<Vec2f> uvs;
  std::vector<Colori> colors;
  std::array<std::vector<uint32_t>, kParamStreams> params;
  std::vector<uint32_t> indices;
  std::shared_ptr<render::Texture> texture; // of the last texture command

  void Clear();
  // The arrays' capacities in bytes.
  uint64_t GetMemoryUsage() const;
};

// One drawing pass of a layered text; when a text has layers they replace the fill,
// outline and shadow passes.
struct UITextLayer
{
  float dilate = 0.0f; // px
  float soft = 0.0f;   // px
  float hollow = 0.0f; // 0..1
  Vec2f offset{0.0f, 0.0f};
  Colori color{255, 255, 255, 255};
  Colori colorBottom{255, 255, 255, 255};
  bool hasColorBottom = false;
  int32_t along = 0; // 0 vertical, 1 horizontal

  bool operator==(const UITextLayer&) const = default;
};

// The frame's laid-out box as the text origin needs it (px).
struct UITextFrameBox
{
  float width = 0.0f;     // x1 - x0
  float height = 0.0f;    // y1 - y0
  float padX = 0.0f;      // horizontal padding
  float padY = 0.0f;      // vertical padding
  float leftInset = 0.0f; // the left padding, widened to clear a leading frame
  float left = 0.0f;      // x0 of the laid-out rectangle
  float top = 0.0f;       // y0
};

// What the text asks of its frame; the layout frame installs it. Missing entries do
// nothing (invalidate) or give an empty box.
struct UITextFrameSeam
{
  void (*invalidate)(UIFrame& frame) = nullptr;
  UITextFrameBox (*getBox)(const UIFrame& frame) = nullptr;
};
void SetUITextFrameSeam(const UITextFrameSeam& seam);

// Builds a text's glyph mesh from its lines (clearing compiled's mark when it is done);
// BuildGlyphMesh of the text layout until replaced.
using UITextMeshBuilder = void (*)(UIText& text);
void SetUITextMeshBuilder(UITextMeshBuilder builder);

// Lays a text out (lines, size, ink bounds); CompileText of the text layout until
// replaced. Without one UIText::CompileText leaves the text as it is.
using UITextCompiler = void (*)(UIText& text);
void SetUITextCompiler(UITextCompiler compiler);

// The warp and shape effects set through SetFxParam.
enum class UITextFx : uint8_t { CornerRound, Bevel, Melt, Glitch, Bend, Twist, Wave, Hollow };

class UIText
{
public:
  explicit UIText(UIFrame* owner) : frame(owner) {}
  UIText(const UIText&) = delete;
  UIText& operator=(const UIText&) = delete;

  // --- setters: an equal value changes nothing (the text colour excepted); a change
  // marks a relayout (layout and mesh) or a recompile (mesh only) and invalidates the frame.
  void SetText(std::string_view value);
  void SetPxSize(float pixelSize); // the widget's font size × 20
  void SetFontName(std::string_view value);
  void SetBold(bool value);
  void SetMultiLine(bool value);
  void SetMaxWidth(float value);
  void SetAlign(const Vec2f& value);
  void SetTextColor(const Colori& value); // always stores and recompiles
  void SetOutline(bool value);
  void SetShadow(bool value);
  void SetEffectOutline(bool value);
  // Recompile only while the outline (resp. shadow) is on; the values are kept either way.
  void SetOutlineColor(const Colori& value);
  void SetOutlineWidth(float value);
  void SetOutline2Color(const Colori& value);
  void SetOutline2Width(float value);
  void SetShadowColor(const Colori& value);
  void SetShadowOffset(const Vec2f& value);
  void SetShadowSoftness(float value);
  void SetWeight(float value);
  void SetFxParam(UITextFx which, float value);
  void SetBevelLight(float value); // recompiles only while bevel > 0
  void SetMaskAmount(float value);
  void SetMaskMode(uint32_t mode);           // recompiles only while revealAmount > 0
  void SetMaskParam(float param, float edge); // likewise
  void SetPatternParam(int32_t kind);
  void SetPatternScale(float scale, float angle); // recompiles only while patternKind > 0
  void SetFill(bool on, const Colori& color2, uint32_t along);
  void SetSelecting(bool value);
  void SetHidden(bool value);
  // Replaces the stacked layer records with a copy (empty removes them) and recompiles.
  void SetLayers(const std::vector<UITextLayer>& value);
  // The recompile mark, for widgets that wrote a field directly (clear laidOut first for a
  // relayout).
  void MarkDirty();

  // Lays the text out through the installed compiler (the layout pass and the editing
  // hit test call it; it returns at once while the layout is still valid).
  void CompileText();

  // --- getters
  Vec2f GetSize() const { return size; }
  Vec2f GetAlign() const { return align; }
  bool IsHidden() const { return hidden; }
  const std::string& GetText() const { return text; }
  // The glyph mesh, rebuilt first when compiled is clear and a builder is installed.
  const GlyphMesh& GetCompiled();
  // Where the block's top-left goes inside the frame, relative to its top-left (px).
  Vec2f GetTextOrigin() const;
  // The owner frame's box through the frame seam; empty without a frame or a seam.
  UITextFrameBox GetFrameBox() const;
  // The bytes between anchor and caret while selecting a valid range, else the whole text.
  std::string GetSelectedText() const;
  uint64_t GetMemoryUsage() const;

  // --- editing (UITextEdit.cpp): byte offsets, steps by code point, CR LF as one step.
  // Stored offsets are limited to the text length; nothing here knows keys or clipboard.
  uint64_t NextCharStart(uint64_t p) const;
  uint64_t PrevCharStart(uint64_t p) const;
  uint64_t NextWordEnd(uint64_t p) const;
  uint64_t PrevWordStart(uint64_t p) const;
  // The caret offset nearest to a point in the frame's pixel space (lays out first).
  uint64_t HitTest(const Vec2f& point);
  // A selection exists: selecting with anchor and caret apart.
  bool HasSelection() const { return selecting && anchor != caret; }
  void SetCaret(uint64_t p);
  void SetCaretFromPoint(const Vec2f& point);
  void CaretToEnd();
  void ResetCaret();
  void SelectAll();
  bool ExtendSelection(uint64_t p);
  void SelectWordAt(const Vec2f& point);
  void MoveLeft(bool byWord, bool extend);
  void MoveRight(bool byWord, bool extend);
  void MoveDown(bool extend);
  void MoveUp(bool extend);
  bool DeleteSelection();
  void InsertText(std::string_view s);
  void InsertNewline();
  bool InsertTab();
  bool Backspace();
  bool Delete();

  // --- fields, in the order of the text's record; the layout, the input box and the
  // widgets read and write them directly
  std::string text;
  std::vector<UITextLine> lines;
  float glyphScale = 1.0f;
  float pxSize = 20.0f;
  bool bold = false;
  std::string fontName; // "game" selects the game font
  bool multiLine = false;
  bool ellipsis = true;
  float layoutWrapWidth = 0.0f;
  float maxWidth = 0.0f; // logical units; 0 = automatic
  bool wordWrap = true;
  Colori color{255, 255, 255, 255};
  Vec2f align{0.0f, 0.5f};
  bool editing = false;
  uint64_t caret = 0;
  float scrollX = 0.0f;
  uint64_t anchor = 0;
  bool selecting = false;
  Vec2f size{0.0f, 0.0f};
  float lineGap = 0.0f;
  float inkMinY = 0.0f, inkMaxY = 0.0f;
  bool centerInkY = false;
  float inkMinX = 0.0f, inkMaxX = 0.0f;
  bool centerInkX = false;
  bool shrinkToFit = false;
  bool laidOut = false;
  bool compiled = false;
  bool hidden = false;
  bool outline = false;
  Colori outlineColor{0, 0, 0, 255};
  float outlineWidth = 2.0f;
  Colori outline2Color{0, 0, 0, 255};
  float outline2Width = 0.0f;
  bool effectOutline = false;
  bool shadow = false;
  Colori shadowColor{0, 0, 0, 160};
  Vec2f shadowOffset{2.0f, 2.0f};
  float shadowSoftness = 2.0f;
  float weight = 0.0f;
  float cornerRound = 0.0f, bevel = 0.0f;
  float bevelLight = 0.125f;
  float melt = 0.0f, glitch = 0.0f, bend = 0.0f, twist = 0.0f, wave = 0.0f, hollow = 0.0f;
  float revealAmount = 0.0f;
  uint32_t revealMode = 1;
  float revealParam = 0.5f;
  float revealEdge = 0.0f;
  int32_t patternKind = 0;
  float patternScale = 0.5f;
  float patternAngle = 0.0f;
  bool fill = false;
  Colori fillColor2{255, 255, 255, 255};
  uint32_t fillAlong = 0;
  std::vector<UITextLayer> layers;
  UIFrame* frame = nullptr;
  GlyphMesh mesh;

private:
  void MarkRelayout();
  void MarkRecompile();
  void InvalidateFrame();
  void ClearSelection();
  void ApplyMove(uint64_t target, bool extend);
  void MoveVertical(int direction, bool extend);
};

} // namespace ke::ui
