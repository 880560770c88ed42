// The per-entity cost listing of the statistics display and the renderer's
// memory estimate.
#include "kmRendKEVV.h"
#include "kmRendNodeGraph.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

namespace KERendVolume {

namespace {

uint16_t CostUs(const _Entity& e) { return e.mScanStats[0]; }

} // namespace

void _KEVVRenderer::RankEntityCost(int32_t id)
{
  std::vector<int32_t>& list = mCostRanking;
  const uint16_t cost = CostUs(*EntitySlotAt(id));
  size_t j = 0;
  while (j < list.size() && CostUs(*EntitySlotAt(list[j])) >= cost) ++j;
  // The shift keeps the top 20; an entity ranked below all of them is still appended.
  if (!list.empty()) {
    for (int64_t k = std::min<int64_t>(int64_t(list.size()) - 1, 18); k >= int64_t(j); --k) {
      if (size_t(k) == list.size() - 1)
        list.push_back(list[size_t(k)]);
      else
        list[size_t(k) + 1] = list[size_t(k)];
    }
  }
  if (j < list.size())
    list[j] = id;
  else
    list.push_back(id);
}

void _KEVVRenderer::PrintEntityCosts(std::string& out)
{
  out.clear();
  mCostRanking.clear();
  uint32_t live = 0;
  for (uint32_t id = 0; id < mEntityMan.slots.highWater; ++id)
    if (GetEntity(int32_t(id))) ++live;
  out += fmt::format("All {} E's [us]:  ", live);
  uint32_t n = 0;
  for (uint32_t id = 0; id < mEntityMan.slots.highWater; ++id) {
    const _Entity* e = GetEntity(int32_t(id));
    if (!e) continue;
    ++n;
    if (n <= 50)
      out += fmt::format("{}{}", CostUs(*e), n % 20 == 0 ? "\n" : " ");
    else if (n == 51)
      out += "...";
    RankEntityCost(int32_t(id));
  }
  out += "\nHighest Cost:\n";
  for (const int32_t id : mCostRanking) {
    const _Entity& e = *EntitySlotAt(id);
    out += fmt::format("{}:  Entity #{}", CostUs(e), id);
    if (clientStreaming) out += fmt::format(" serv:#{}", streaming.entityMap.GetServerIdx(id));
    out += fmt::format(" RN/N/N:{}/{}/{}", e.mScanStats[1], e.mScanStats[2], e.mFlags & _Entity::kNodeCountMask);
    const KmAabbI& b = e.mBounds.aabb;
    if (b.min[0] > b.max[0])
      out += " <invalid AABB>";
    else
      out += fmt::format(" sz[m]=({:.2f},{:.2f},{:.2f})", (int64_t(b.max[0]) - b.min[0]) / 8192.0,
                         (int64_t(b.max[1]) - b.min[1]) / 8192.0, (int64_t(b.max[2]) - b.min[2]) / 8192.0);
    if (!clientStreaming) {
      const _Source* s = GetSource(e.mSourceId);
      const int32_t object = int32_t(e.mTransformRec.xf.id);
      if (s && s->name && !s->name->empty()) {
        out += " VV='" + *s->name + "'";
      } else if (object < 0) {
        out += s ? " <unknown data source>" : " bound to: <COMMON (terrain)>";
      } else {
        out += fmt::format(" bound to: legacy obj #{}", object);
        if (!mLegacyObjects || !mLegacyObjects->Exists(uint32_t(object))) {
          out += " <no legacy obj>";
        } else {
          const std::string name = mLegacyObjects->ObjectName(uint32_t(object));
          const std::string path = mLegacyObjects->ObjectPath(uint32_t(object));
          out += name.empty() ? std::string(" <no name>") : "\n    name='" + name + "'";
          out += path.empty() ? std::string("\n    <no path>") : "\n    path='" + path + "'";
        }
      }
    }
    out += "\n";
  }
}

uint64_t _KEVVRenderer::GetMemoryUsage(bool detail) const
{
  uint64_t bytes = GetEntityMemorySize(detail);
  if (detail) bytes += 3512ull * mSourceTable.count;
  bytes += 8ull * mSourceTable.capacity + 4ull * mSourceTable.bitWords;
  bytes += renderPassArr.GetMemoryUsage();
  // The node estimate in 8-byte words: six per element of the three node pools (render
  // nodes in use, node camera records and their hash entries, one each per record), two per
  // further node (the FREED ones waiting for their return), the capacity of the node
  // reference vector (the FREED list) and the length of the second node vector (the stream
  // candidates).
  uint64_t records = 0;
  for (const NodeCameraRecordHashTable& t : nodeMan.tables) records += t.count;
  const uint64_t pooled = uint64_t(std::max<int64_t>(nodeMan.liveNodes, 0)) + 2 * records;
  bytes += 8ull * (6 * pooled + 2 * nodeMan.freedNodes.size() + nodeMan.freedNodes.capacity() +
                   streamCandidates.items.size());
  if (detail) bytes += 176ull * nodeMan.freedNodes.size();
  return bytes;
}

} // namespace KERendVolume
