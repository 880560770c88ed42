// Text layout and glyph quads: CompileText breaks a text object's UTF-8 string into lines
// of placed glyphs and measures the block; BuildGlyphMesh turns those lines into the text's
// glyph mesh (selection, layers or shadow, outlines and fill, caret), each quad carrying
// the packed effect words the UI shader reads for distance-field glyphs.
//
// The fonts, the UI scale, the "solid" icon and the frame's pixel snapping and automatic
// wrap width belong to the UI manager and the layout frame above this library; they reach
// the layout through the installed UITextLayoutHost. Without one the base answers: no
// font, scale 1, no icon, no snapping, no automatic wrap width. Frame thread only.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ke::render {
class Texture;
}

namespace ke::ui {

class UIFont;
class UIFrame;
class UIGlyph;
class UIText;
struct GlyphMesh;

enum class UITextFontKind : uint8_t { Regular, Bold, Game };

class UITextLayoutHost
{
public:
  UITextLayoutHost() = default;
  // A host that goes while installed is removed first, so the base answers again.
  virtual ~UITextLayoutHost();
  UITextLayoutHost(const UITextLayoutHost&) = delete;
  UITextLayoutHost& operator=(const UITextLayoutHost&) = delete;

  virtual const UIFont* GetFont(UITextFontKind) const { return nullptr; }
  virtual float GetScale() const { return 1.0f; }
  virtual const UIGlyph* FindGlyph(const std::string&) const { return nullptr; }
  virtual bool SnapsToPixels(const UIFrame&) const { return false; }
  // The wrap width a multi-line text without maxWidth gets from its frame (the inner width,
  // or the definite parent's); 0 when there is none.
  virtual float GetAutoWrapWidth(const UIFrame&) const { return 0.0f; }
};

// The installed host, or the process's base host when none is.
const UITextLayoutHost& GetUITextLayoutHost();
// Makes host the one the layout reads; null gives the base back.
void InstallUITextLayoutHost(const UITextLayoutHost* host);
// Gives the base back when host is the installed one.
void RemoveUITextLayoutHost(const UITextLayoutHost* host);

// Installs CompileText and BuildGlyphMesh as the text object's compiler and mesh builder.
void InstallTextLayout();

// The five packed effect values of one pass (shape, reveal, warp, pattern sources).
struct UITextFxParams
{
  float cornerRound = 0.0f, bevel = 0.0f, bevelLight = 0.0f;
  float melt = 0.0f, glitch = 0.0f, bend = 0.0f, twist = 0.0f, wave = 0.0f, hollow = 0.0f;
  float revealAmount = 0.0f;
  uint32_t revealMode = 0;
  float revealParam = 0.0f, revealEdge = 0.0f;
  int32_t patternKind = 0;
  float patternScale = 0.0f, patternAngle = 0.0f;
};

// The parameter words of one quad, in stream order: edge, shape, reveal, warp, pattern.
struct UIQuadWords
{
  uint32_t edge = 0, shape = 0, reveal = 0, warp = 0, pattern = 0;
};

// Lays the text out; returns at once while the layout is still valid. Without a font it
// logs "UIText::CompileText: no font" and keeps the previous layout with laidOut clear.
void CompileText(UIText& text);
// Rebuilds the glyph mesh from the laid-out lines and sets compiled (unless the caret
// scrolled the text, so that the next draw rebuilds with the new scroll).
void BuildGlyphMesh(UIText& text);
// Appends one glyph quad at the pen and returns advance × glyphScale; a null glyph adds
// nothing and returns 0.
float EmitGlyphQuad(UIText& text, const UIGlyph* glyph, const Vec2f& pen, float glyphScale, const Colori& color,
                    float dilate, float soft, const UITextFxParams& params, std::optional<Colori> color2 = {},
                    uint32_t along = 0);
// The five words for that glyph and pass; all 0 for a glyph that is not a distance field.
UIQuadWords PackQuadWords(const UIGlyph& glyph, float glyphScale, float dilate, float soft,
                          const UITextFxParams& params);
// Appends one quad (top-left, bottom-left, bottom-right, top-right) with its words and
// extends or opens the draw command.
void AddQuad(GlyphMesh& mesh, const Rectf& rect, const Rectf& uvRect, const Colori& color,
             const std::shared_ptr<render::Texture>& texture, const UIQuadWords& words,
             std::optional<Colori> color2 = {}, uint32_t along = 0);
// The code point at offset (advanced past it); 0 with the offset unchanged at the end, on
// a stray or truncated sequence. CR LF reads as one line feed.
uint32_t DecodeUtf8(std::string_view text, uint64_t& offset);

} // namespace ke::ui
