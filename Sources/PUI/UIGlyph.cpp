/*
 * Stores, loads and looks up glyph records and derives the values needed to draw them from an
 * atlas. A record goes through either the versioned binary form (Save and Load) or the keyed node
 * form (Serialize), and both loading paths end by clamping negative sizes. The padded and inner
 * rectangles are not stored: DeriveAtlasRects computes them from the size, coordinates, mode and
 * range, so it has to run again after any of these change. UIGlyphCodeMap shares ownership of
 * glyphs and finds them by code point.
 */
#include "UIGlyph.h"

#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"

#include <cmath>
#include <limits>

namespace ke::ui {
namespace {

// v limited to lo..hi and truncated; NaN gives lo.
uint32_t ClampTrunc(float v, float lo, float hi) noexcept
{
  // The negated comparison also catches NaN. Both limits are tested before the cast because
  // converting an out-of-range float to an integer is undefined.
  if (!(v >= lo)) return static_cast<uint32_t>(lo);
  if (v > hi) return static_cast<uint32_t>(hi);
  return static_cast<uint32_t>(v);
}

int32_t SaturatedPaddedLength(int32_t length, int32_t pad) noexcept
{
  // Summed in 64 bits, so a length near the 32-bit maximum saturates instead of overflowing.
  const int64_t v = int64_t(length) + 2 * int64_t(pad);
  return v > std::numeric_limits<int32_t>::max() ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(v);
}

XNode* ReadChild(XNode& node, const char* key) { return node.FindChild(key); }

XNode& WriteChild(XNode& node, const char* key)
{
  XNode& child = node.AddChild(key);
  // Marks the child as being written, so the nested XSer call goes the same way as its parent.
  child.loading = false;
  return child;
}

template <typename TInt>
void SerInteger(XNode& node, const char* key, TInt& v)
{
  // Zero is not written, and a missing key loads as zero, so the two directions agree.
  if (node.loading) {
    XNode* c = ReadChild(node, key);
    v = c ? static_cast<TInt>(XNode::GetInt(c->value)) : TInt(0);
  } else if (v != 0) {
    XNode::SetInt(WriteChild(node, key).value, static_cast<int64_t>(v));
  }
}

template <typename TValue, typename TIsZero>
void SerCompound(XNode& node, const char* key, TValue& v, TIsZero isZero)
{
  if (node.loading) {
    // Reset first, so that a missing key replaces an old value with the default.
    v = TValue{};
    if (XNode* c = ReadChild(node, key)) {
      c->loading = true;
      TValue::XSer(*c, v);
    }
  } else if (!isZero(v)) {
    TValue::XSer(WriteChild(node, key), v);
  }
}

} // namespace

// Each axis is clamped on its own, after the warning has logged the original values.
void UIGlyph::ClampNegativeSize(const char* where)
{
  if (size.x >= 0 && size.y >= 0) return;
  KE_LOG_WARN("{}: negative glyph size set to 0 ({}, {})", where, size.x, size.y);
  if (size.x < 0) size.x = 0;
  if (size.y < 0) size.y = 0;
}

// The order and types of these writes are the binary format; Load has to read the same sequence.
void UIGlyph::Save(XFile& file) const
{
  file.SaveTypeVer(kType, kVersion);
  file.WriteString(name);
  file.Write(size.x);
  file.Write(size.y);
  file.Write(texCoords.p1.x);
  file.Write(texCoords.p1.y);
  file.Write(texCoords.p2.x);
  file.Write(texCoords.p2.y);
  file.Write(bearing.x);
  file.Write(bearing.y);
  file.Write(advance);
  file.Write(descendY);
  file.Write(codePoint);
  file.Write(mode);
  file.Write(pxRange);
}

void UIGlyph::Load(XFile& file)
{
  const uint16_t version = file.LoadTypeVer(kType, kVersion);
  file.ReadString(name);
  file.Read(size.x);
  file.Read(size.y);
  file.Read(texCoords.p1.x);
  file.Read(texCoords.p1.y);
  file.Read(texCoords.p2.x);
  file.Read(texCoords.p2.y);
  file.Read(bearing.x);
  file.Read(bearing.y);
  file.Read(advance);
  file.Read(descendY);
  file.Read(codePoint);
  // Records before version 3 end at the code point. Setting the defaults first also clears what a
  // reused object held.
  mode = kModePlain;
  pxRange = 0.0f;
  if (version >= 3) {
    file.Read(mode);
    file.Read(pxRange);
  }
  ClampNegativeSize("UIGlyph::Load");
}

// One routine for both directions, chosen by node.loading; values equal to their default are left
// out when writing.
void UIGlyph::Serialize(XNode& node)
{
  node.XSerStringDefault(name, "name", "");
  SerCompound(node, "size", size, [](const Vec2i& v) { return v.x == 0 && v.y == 0; });
  SerCompound(node, "texCoords", texCoords,
              [](const Rectf& r) { return r.p1.x == 0 && r.p1.y == 0 && r.p2.x == 0 && r.p2.y == 0; });
  SerCompound(node, "bearing", bearing, [](const Vec2f& v) { return v.x == 0 && v.y == 0; });
  node.XSerFloatDefault(advance, "advance", 0.0f);
  node.XSerFloatDefault(descendY, "descendY", 0.0f);
  SerInteger(node, "codePoint", codePoint);
  SerInteger(node, "mode", mode);
  node.XSerFloatDefault(pxRange, "pxRange", 0.0f);
  if (node.loading) ClampNegativeSize("UIGlyph::Serialize");
}

// NaN, infinity, zero and negative ranges all become 0.
float UIGlyph::GetUsablePxRange() const noexcept
{
  return std::isfinite(pxRange) && pxRange > 0.0f ? pxRange : 0.0f;
}

// One texel plus half the range, rounded down: a range of 8 gives 5, 3 gives 2 and 0 gives 1.
int32_t UIGlyph::GetPadding() const noexcept
{
  if (mode != kModeDistanceField) return 1;
  // A range beyond what a parameter word can carry is no real atlas; keep the texel
  // arithmetic in range.
  const float range = std::fmin(GetUsablePxRange(), 65535.0f);
  return 1 + static_cast<int32_t>(std::floor(range * 0.5f));
}

void UIGlyph::DeriveAtlasRects(const Vec2i& atlasSize) noexcept
{
  const int32_t pad = GetPadding();
  paddedSize = {SaturatedPaddedLength(size.x, pad), SaturatedPaddedLength(size.y, pad)};
  paddedTexCoords = texCoords;
  innerTexCoords = texCoords;
  // Without a valid atlas size there is no texel size, so both rectangles stay equal to texCoords;
  // paddedSize is already set.
  if (atlasSize.x <= 0 || atlasSize.y <= 0) return;
  const float tx = 1.0f / static_cast<float>(atlasSize.x), ty = 1.0f / static_cast<float>(atlasSize.y);
  // With a width of 1024, padding 5 and a left edge of 6/1024, the padded edge is 1/1024 and the
  // inner edge 7/1024.
  paddedTexCoords = Rectf(texCoords.p1.x - pad * tx, texCoords.p1.y - pad * ty, texCoords.p2.x + pad * tx,
                          texCoords.p2.y + pad * ty);
  innerTexCoords = Rectf(texCoords.p1.x + tx, texCoords.p1.y + ty, texCoords.p2.x - tx, texCoords.p2.y - ty);
}

uint32_t UIGlyph::GetParamWord(float a, float b) const noexcept
{
  if (mode != kModeDistanceField || !std::isfinite(pxRange)) return 0;
  // Maps -0.5 to 0, 0 to 127 and 0.5 to 254.
  const uint32_t b0 = ClampTrunc(a * 254.0f + 127.0f, 0.0f, 254.0f);
  const uint32_t b1 = ClampTrunc(b * 254.0f, 0.0f, 254.0f);
  // At least 1, so a distance-field glyph with a finite range never yields 0. With a and b at 0
  // and a range of 8 the word is 0x0800007F; bits 16–23 stay clear.
  const uint32_t b3 = ClampTrunc(pxRange, 1.0f, 255.0f);
  return b0 | (b1 << 8) | (b3 << 24);
}

// A later glyph with the same code point replaces the earlier one; null is ignored.
void UIGlyphCodeMap::Add(std::shared_ptr<UIGlyph> glyph)
{
  if (!glyph) return;
  const uint32_t cp = glyph->codePoint;
  mGlyphs[cp] = std::move(glyph);
}

const UIGlyph* UIGlyphCodeMap::FindExact(uint32_t codePoint) const
{
  const auto it = mGlyphs.find(codePoint);
  return it == mGlyphs.end() ? nullptr : it->second.get();
}

const UIGlyph* UIGlyphCodeMap::Find(uint32_t codePoint) const
{
  if (const UIGlyph* g = FindExact(codePoint)) return g;
  // Control codes get no replacement glyph. The result is also null when the map has no
  // replacement glyph, so callers must check it.
  if (codePoint < 32) return nullptr;
  return FindExact(kReplacementCodePoint);
}

} // namespace ke::ui
