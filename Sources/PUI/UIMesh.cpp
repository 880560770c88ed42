/*
 * Builds a window's command list and its table of clip records. A draw that cannot extend the last
 * one arrives in AppendDraw, which puts a texture switch in front when needed and updates the
 * current state that the inline AddDraw compares against. Clip state takes its own path: the
 * rounded shapes on the clip stack become a record, the record is looked up by hash and confirmed
 * with SameAs, and the resulting index goes into the draws. Clear belongs before each rebuild,
 * because it restores the empty record at index 0.
 */
#include "UIMesh.h"

#include "Core/Log/Log.h"

#include <cstring>

namespace ke::ui {
namespace {

bool SameFloats(const float* a, const float* b, int n) noexcept
{
  for (int i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// A hash that equal records (SameAs) share: -0 and +0 hash alike; NaN records never match,
// so their hash does not matter.
uint64_t HashFloats(uint64_t h, const float* v, int n) noexcept
{
  for (int i = 0; i < n; ++i) {
    const float f = v[i] == 0.0f ? 0.0f : v[i];
    uint32_t bits;
    std::memcpy(&bits, &f, sizeof bits);
    h = (h ^ bits) * 0x100000001B3ull;
  }
  return h;
}

} // namespace

bool UIClipShape::SameAs(const UIClipShape& o) const noexcept
{
  return SameFloats(&bounds.x, &o.bounds.x, 4) && SameFloats(&radii.x, &o.radii.x, 4) &&
         SameFloats(&radii2.x, &o.radii2.x, 4) && SameFloats(&factors.x, &o.factors.x, 4);
}

bool UIClipRecord::SameAs(const UIClipRecord& o) const noexcept
{
  if (count != o.count || hasTransform != o.hasTransform || hasHole != o.hasHole) return false;
  if (hasHole && !hole.SameAs(o.hole)) return false;
  // count is a public field, so it is clamped before it indexes the four shapes; shapes past it
  // are ignored even when their floats differ.
  const int used = count < 0 ? 0 : (count > kUiMaxClips ? kUiMaxClips : count);
  for (int k = 0; k < used; ++k)
    if (!shapes[k].SameAs(o.shapes[k])) return false;
  if (!hasTransform) return true;
  for (int r = 0; r < 4; ++r)
    if (!SameFloats(&transform.row[r].x, &o.transform.row[r].x, 4)) return false;
  return true;
}

void UIMesh::Clear()
{
  commands.clear();
  scissorStack.clear();
  clipStack.clear();
  clipRecords.clear();
  textureRefs.clear();
  drawListFlag = false;
  clipEmpty = false;
  currentTexture = nullptr;
  currentDistanceField = 0;
  currentClipIndex = 0;
  clipRecords.emplace_back();
  activeClipIndex = 0;
}

void UIMesh::AppendDraw(const std::shared_ptr<render::Texture>& texture, uint32_t firstIndex, uint32_t indexCount,
                        uint8_t distanceField, uint16_t clipIndex)
{
  render::Texture* const t = texture.get();
  // The empty test matters for a null texture: Clear leaves currentTexture null, so comparing
  // addresses alone would not produce the first switch. One reference is stored per switch, null
  // included, which keeps textureRefs in step with the switches.
  if (commands.empty() || t != currentTexture) {
    UIDrawCommand switchTo;
    switchTo.kind = UIDrawCommand::kTexture;
    switchTo.texture = t;
    commands.push_back(switchTo);
    textureRefs.push_back(texture);
    currentTexture = t;
  }
  UIDrawCommand draw;
  draw.firstIndex = firstIndex;
  draw.indexCount = indexCount;
  draw.distanceField = distanceField;
  draw.clipIndex = clipIndex;
  commands.push_back(draw);
  currentDistanceField = distanceField;
  currentClipIndex = clipIndex;
}

namespace {

uint64_t HashRecord(const UIClipRecord& r) noexcept
{
  uint64_t h = 0xCBF29CE484222325ull;
  h = (h ^ uint64_t(uint32_t(r.count))) * 0x100000001B3ull;
  h = (h ^ (uint64_t(r.hasTransform) << 1 | uint64_t(r.hasHole))) * 0x100000001B3ull;
  const int used = r.count < 0 ? 0 : (r.count > kUiMaxClips ? kUiMaxClips : r.count);
  // Sixteen floats from bounds.x run through all four vectors of a shape. Only parts that SameAs
  // compares may enter the hash, or equal records could get different hashes and be stored twice.
  for (int k = 0; k < used; ++k) h = HashFloats(h, &r.shapes[k].bounds.x, 16);
  if (r.hasHole) h = HashFloats(h, &r.hole.bounds.x, 16);
  if (r.hasTransform) h = HashFloats(h, &r.transform.row[0].x, 16);
  return h;
}

} // namespace

uint16_t UIMesh::InternClipRecord(const UIClipRecord& record)
{
  if (record.count == 0 && !record.hasTransform && !record.hasHole) return 0;
  if (clipRecords.empty()) clipRecords.emplace_back();
  // After an append the index covers at least two records, so the one-record table left by Clear
  // differs in size and forces a rebuild here; ClipRecordsChanged forces it with SIZE_MAX.
  if (mClipIndexCount != clipRecords.size()) {
    mClipIndex.clear();
    for (size_t i = 0; i < clipRecords.size(); ++i)
      mClipIndex.emplace(HashRecord(clipRecords[i]), static_cast<uint16_t>(i));
    mClipIndexCount = clipRecords.size();
  }
  const uint64_t hash = HashRecord(record);
  // The lowest matching index, as a scan from the front finds it.
  size_t found = SIZE_MAX;
  for (auto [it, end] = mClipIndex.equal_range(hash); it != end; ++it)
    if (it->second < found && clipRecords[it->second].SameAs(record)) found = it->second;
  if (found != SIZE_MAX) return static_cast<uint16_t>(found);
  // A full table draws unclipped from here on, silently.
  if (clipRecords.size() >= kMaxClipRecords) return 0;
  clipRecords.push_back(record);
  mClipIndex.emplace(hash, static_cast<uint16_t>(clipRecords.size() - 1));
  mClipIndexCount = clipRecords.size();
  return static_cast<uint16_t>(clipRecords.size() - 1);
}

uint16_t UIMesh::InternClipStack()
{
  UIClipRecord record;
  // Walks from the innermost entry outwards: a stack of rounded A, rectangle B, rounded C gives
  // shapes C, A and count 2; with five rounded entries the outermost is dropped.
  for (auto it = clipStack.rbegin(); it != clipStack.rend() && record.count < kUiMaxClips; ++it)
    if (it->IsRounded()) record.shapes[record.count++] = *it;
  return InternClipRecord(record);
}

uint64_t UIMesh::GetMemoryUsage() const
{
  return sizeof(UIMesh) + 16 * scissorStack.capacity() + sizeof(UIDrawCommand) * commands.capacity();
}

} // namespace ke::ui
