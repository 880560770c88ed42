/*
 * Packs a clip record into the flat vector block of the UI shaders, copies such a block into a
 * draw range, and compares shader texts with the stock digests.
 */
#include "UIShader.h"

#include "Render/PreRender/PostProcessPasses.h"
#include "UIStockShaderDigests.h"


namespace ke::ui {
namespace {

void PutShape(const UIClipShape& shape, UIClipUniforms& out, size_t first)
{
  out[first] = shape.bounds;
  out[first + 1] = shape.radii;
  out[first + 2] = shape.radii2;
  out[first + 3] = shape.factors;
}

bool Passes(std::string_view text, bool isVertexText, uint64_t fragmentDigest)
{
  // Only the text from the anchor's last occurrence is digested. A vertex text ignores
  // fragmentDigest, so both public tests agree on it.
  const auto digest = StockTailDigest(text, isVertexText ? kStockVertexAnchor : kStockFragmentAnchor);
  return digest && *digest == (isVertexText ? kStockUiVertexDigest : fragmentDigest);
}

} // namespace

void FillClipUniforms(const UIClipRecord* record, UIClipUniforms& out)
{
  const UIClipRecord empty;
  const UIClipRecord& r = record ? *record : empty;
  const int32_t count = r.count < 0 ? 0 : (r.count > kUiMaxClips ? kUiMaxClips : r.count);
  out[0] = Vec4f(static_cast<float>(count), 0.0f, 0.0f, 0.0f);
  const UIClipShape unused;
  // Every slot is written, so out keeps nothing from an earlier use: with count 2, slot 2 starts
  // at vector 9 and receives the empty shape.
  for (int32_t k = 0; k < kUiMaxClips; ++k) PutShape(k < count ? r.shapes[k] : unused, out, 1 + 4 * k);
  // A record without a transform still fills vectors 17 to 20.
  const TMatrix4<float>& transform = r.hasTransform ? r.transform : kUnusedClipTransform;
  for (size_t j = 0; j < 4; ++j) out[17 + j] = transform.row[j];
}

void SetClipBlock(const UIClipUniforms& block, render::UiDrawRange& range)
{
  range.clipMeta = block[0];
  for (size_t k = 0; k < 4; ++k)
    for (size_t j = 0; j < 4; ++j) range.clip[k].row[j] = block[1 + 4 * k + j];
  for (size_t j = 0; j < 4; ++j) range.clipHole.row[j] = block[17 + j];
}

bool IsStockPlainShaderText(std::string_view text, bool isVertexText)
{
  return Passes(text, isVertexText, kStockPlainFragmentDigest);
}

bool IsStockUiShaderText(std::string_view text, bool isVertexText)
{
  return Passes(text, isVertexText, kStockUiFragmentDigest);
}

} // namespace ke::ui
