/*
 * Holds the change tracking of a text and its on-demand mesh. A setter stores its value, clears
 * compiled, and laidOut as well when glyph placement depends on the value, then invalidates the
 * owning frame. The work happens later: CompileText runs the installed compiler and GetCompiled
 * the installed builder. The builder works from the laid-out lines, so after a relayout mark
 * CompileText has to come first. The frame seam and both hooks are globals shared by all texts.
 */
#include "UIText.h"

#include "UITextLayout.h"

#include <algorithm>

namespace ke::ui {
namespace {

UITextFrameSeam gFrameSeam;
// The text layout is the default; tests and tools may replace or remove it.
UITextMeshBuilder gMeshBuilder = &BuildGlyphMesh;
UITextCompiler gCompiler = &CompileText;

template <typename T>
bool Store(T& field, const T& value)
{
  // A float NaN never equals itself, so storing one reports a change every time.
  if (field == value) return false;
  field = value;
  return true;
}

template <typename T>
uint64_t Capacity(const std::vector<T>& v)
{
  return sizeof(T) * v.capacity();
}

} // namespace

void SetUITextFrameSeam(const UITextFrameSeam& seam) { gFrameSeam = seam; }
// Replacing the builder marks no text: a mesh that is already compiled stays until something
// clears compiled.
void SetUITextMeshBuilder(UITextMeshBuilder builder) { gMeshBuilder = builder; }
void SetUITextCompiler(UITextCompiler compiler) { gCompiler = compiler; }

void UIText::CompileText()
{
  if (gCompiler) gCompiler(*this);
}

UITextFrameBox UIText::GetFrameBox() const
{
  return frame && gFrameSeam.getBox ? gFrameSeam.getBox(*frame) : UITextFrameBox{};
}

// Clearing the vectors keeps their storage for the next build, so GetMemoryUsage, which counts
// capacities, does not fall. The texture references are released.
void GlyphMesh::Clear()
{
  commands.clear();
  positions.clear();
  uvs.clear();
  colors.clear();
  for (auto& stream : params) stream.clear();
  indices.clear();
  texture.reset();
}

uint64_t GlyphMesh::GetMemoryUsage() const
{
  uint64_t bytes = Capacity(commands) + Capacity(positions) + Capacity(uvs) + Capacity(colors) + Capacity(indices);
  for (const auto& stream : params) bytes += Capacity(stream);
  return bytes;
}

void UIText::InvalidateFrame()
{
  if (frame && gFrameSeam.invalidate) gFrameSeam.invalidate(*frame);
}

void UIText::MarkRelayout()
{
  // Both marks go together because the mesh is built from the lines; with compiled left set,
  // GetCompiled would return the old glyph placement.
  laidOut = false;
  compiled = false;
  InvalidateFrame();
}

void UIText::MarkRecompile()
{
  compiled = false;
  InvalidateFrame();
}

void UIText::MarkDirty() { MarkRecompile(); }

void UIText::SetText(std::string_view value)
{
  if (text == value) return;
  text.assign(value.data(), value.size());
  MarkRelayout();
}

void UIText::SetPxSize(float pixelSize)
{
  if (Store(pxSize, pixelSize)) MarkRelayout();
}

void UIText::SetFontName(std::string_view value)
{
  if (fontName == value) return;
  fontName.assign(value.data(), value.size());
  MarkRelayout();
}

void UIText::SetLayers(const std::vector<UITextLayer>& value)
{
  // The list is not compared with the stored one, so an equal list also costs a new mesh.
  layers = value;
  MarkDirty();
}

void UIText::SetBold(bool value)
{
  if (Store(bold, value)) MarkRelayout();
}

void UIText::SetMultiLine(bool value)
{
  if (Store(multiLine, value)) MarkRelayout();
}

void UIText::SetMaxWidth(float value)
{
  if (Store(maxWidth, value)) MarkRelayout();
}

void UIText::SetAlign(const Vec2f& value)
{
  if (Store(align, value)) MarkRelayout();
}

void UIText::SetTextColor(const Colori& value)
{
  color = value;
  MarkRecompile();
}

void UIText::SetOutline(bool value)
{
  if (Store(outline, value)) MarkRecompile();
}

void UIText::SetShadow(bool value)
{
  if (Store(shadow, value)) MarkRecompile();
}

void UIText::SetEffectOutline(bool value)
{
  if (Store(effectOutline, value)) MarkRecompile();
}

void UIText::SetOutlineColor(const Colori& value)
{
  // Store has to stand first: with the outline off the colour is still kept, and switching the
  // outline on later recompiles with it. The other outline and shadow setters rely on the same
  // order.
  if (Store(outlineColor, value) && outline) MarkRecompile();
}

void UIText::SetOutlineWidth(float value)
{
  if (Store(outlineWidth, value) && outline) MarkRecompile();
}

void UIText::SetOutline2Color(const Colori& value)
{
  if (Store(outline2Color, value) && outline) MarkRecompile();
}

void UIText::SetOutline2Width(float value)
{
  if (Store(outline2Width, value) && outline) MarkRecompile();
}

void UIText::SetShadowColor(const Colori& value)
{
  if (Store(shadowColor, value) && shadow) MarkRecompile();
}

void UIText::SetShadowOffset(const Vec2f& value)
{
  if (Store(shadowOffset, value) && shadow) MarkRecompile();
}

void UIText::SetShadowSoftness(float value)
{
  if (Store(shadowSoftness, value) && shadow) MarkRecompile();
}

void UIText::SetWeight(float value)
{
  if (Store(weight, value)) MarkRecompile();
}

void UIText::SetFxParam(UITextFx which, float value)
{
  float* field = nullptr;
  switch (which) {
  case UITextFx::CornerRound: field = &cornerRound; break;
  case UITextFx::Bevel: field = &bevel; break;
  case UITextFx::Melt: field = &melt; break;
  case UITextFx::Glitch: field = &glitch; break;
  case UITextFx::Bend: field = &bend; break;
  case UITextFx::Twist: field = &twist; break;
  case UITextFx::Wave: field = &wave; break;
  case UITextFx::Hollow: field = &hollow; break;
  }
  // A value outside the enum leaves field null and changes nothing.
  if (field && Store(*field, value)) MarkRecompile();
}

void UIText::SetBevelLight(float value)
{
  if (Store(bevelLight, value) && bevel > 0.0f) MarkRecompile();
}

void UIText::SetMaskAmount(float value)
{
  if (Store(revealAmount, value)) MarkRecompile();
}

void UIText::SetMaskMode(uint32_t mode)
{
  // At a revealAmount of 0 the mode is stored without a mark; raising the amount later recompiles
  // and picks it up.
  if (Store(revealMode, mode) && revealAmount > 0.0f) MarkRecompile();
}

void UIText::SetMaskParam(float param, float edge)
{
  // The single | makes both Store calls run. With || a changed param would leave the new edge
  // unstored. SetPatternScale and SetFill depend on this too.
  const bool changed = Store(revealParam, param) | Store(revealEdge, edge);
  if (changed && revealAmount > 0.0f) MarkRecompile();
}

void UIText::SetPatternParam(int32_t kind)
{
  if (Store(patternKind, kind)) MarkRecompile();
}

void UIText::SetPatternScale(float scale, float angle)
{
  const bool changed = Store(patternScale, scale) | Store(patternAngle, angle);
  if (changed && patternKind > 0) MarkRecompile();
}

void UIText::SetFill(bool on, const Colori& color2, uint32_t along)
{
  const bool changed = Store(fill, on) | Store(fillColor2, color2) | Store(fillAlong, along);
  if (changed) MarkRecompile();
}

void UIText::SetSelecting(bool value)
{
  if (Store(selecting, value)) MarkRecompile();
}

void UIText::SetHidden(bool value)
{
  if (Store(hidden, value)) MarkRecompile();
}

const GlyphMesh& UIText::GetCompiled()
{
  // Nothing here sets compiled; that is left to the builder, and while it stays false each call
  // builds again. Without a builder the mesh is returned as it is.
  if (!compiled && gMeshBuilder) gMeshBuilder(*this);
  return mesh;
}

Vec2f UIText::GetTextOrigin() const
{
  const UITextFrameBox box = GetFrameBox();
  const float left = box.leftInset;
  const float availW = box.width - left - box.padX;
  float x;
  // Places the ink rather than the advance box: with width 200, left 10, padX 10, align.x 0.5 and
  // ink from 2 to 62, x is (180 - 60) * 0.5 + 10 - 2 = 68, so the ink covers 70 to 130. Otherwise
  // x is held at left or more, so a line block too wide for the box keeps its start in view and
  // runs over on the right.
  if (centerInkX && inkMaxX > inkMinX)
    x = (availW - (inkMaxX - inkMinX)) * align.x + left - inkMinX;
  else
    x = std::max(left, (availW - size.x) * align.x + left);
  const float availH = box.height - 2.0f * box.padY;
  float y;
  // Unlike x, y has no lower limit, so a block taller than the box can start above the padding.
  // The fallback also shifts down by part of lineGap: height 40, padY 4, size.y 20, align.y 0.5
  // and lineGap 4 give 6 + 4 + 1.5 = 11.5.
  if (centerInkY && inkMaxY > inkMinY)
    y = (availH - (inkMaxY - inkMinY)) * align.y + box.padY - inkMinY;
  else
    y = (availH - size.y) * align.y + box.padY + align.y * 0.75f * lineGap;
  return {x, y};
}

std::string UIText::GetSelectedText() const
{
  // The caret may lie on either side of the anchor: in "hello", anchor 4 and caret 1 give "ell".
  // Checking hi alone is enough, since lo is never larger. Equal offsets while selecting give an
  // empty string.
  const uint64_t lo = std::min(anchor, caret), hi = std::max(anchor, caret);
  if (!selecting || hi > text.size()) return text;
  return text.substr(static_cast<size_t>(lo), static_cast<size_t>(hi - lo));
}

uint64_t UIText::GetMemoryUsage() const
{
  uint64_t bytes = sizeof(UIText) + Capacity(lines);
  // Capacity(lines) covers only the line records; each line's glyph array is a separate
  // allocation.
  for (const UITextLine& line : lines) bytes += Capacity(line.glyphs);
  return bytes + mesh.GetMemoryUsage();
}

} // namespace ke::ui
