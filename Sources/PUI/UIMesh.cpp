#include "UIMesh.h"

#include "Core/Log/Log.h"

namespace ke::ui {
namespace {

bool SameFloats(const float* a, const float* b, int n) noexcept
{
  for (int i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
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

uint16_t UIMesh::InternClipRecord(const UIClipRecord& record)
{
  if (record.count == 0 && !record.hasTransform && !record.hasHole) return 0;
  if (clipRecords.empty()) clipRecords.emplace_back();
  for (size_t i = 0; i < clipRecords.size(); ++i)
    if (clipRecords[i].SameAs(record)) return static_cast<uint16_t>(i);
  if (clipRecords.size() >= kMaxClipRecords) {
    if (!mFullReported) {
      mFullReported = true;
      KE_LOG_WARN("UIMesh::InternClipRecord: clip record table full, further clips draw unclipped ({} records)",
                  clipRecords.size());
    }
    return 0;
  }
  clipRecords.push_back(record);
  return static_cast<uint16_t>(clipRecords.size() - 1);
}

uint16_t UIMesh::InternClipStack()
{
  UIClipRecord record;
  for (auto it = clipStack.rbegin(); it != clipStack.rend() && record.count < kUiMaxClips; ++it)
    if (it->IsRounded()) record.shapes[record.count++] = *it;
  return InternClipRecord(record);
}

uint64_t UIMesh::GetMemoryUsage() const
{
  return sizeof(UIMesh) + 16 * scissorStack.capacity() + sizeof(UIDrawCommand) * commands.capacity();
}

} // namespace ke::ui
