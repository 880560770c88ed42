/*
 * Keeps the springs in a slot table whose records come from a shared pool, and for each object a
 * chain of the slot indices of the springs that touch it. Adding a spring checks the pair, takes a
 * slot with its record and enters the slot in the chain of each object end; the terrain end, index
 * -1, has no chain. Removal starts from one object's chain and unlinks the far end before the
 * record goes back, because freeing a spring by itself leaves the chains alone.
 */
#include "KmPhysSprings.h"

#include "Core/Log/Log.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <cstring>
#include <fmt/format.h>
#include <new>

namespace KmPhysics {

namespace {

bool Live(int32_t oidx)
{
  return KmGetVmScene().GetObject(oidx) != nullptr;
}

// "%g" of a text stream, in the classic locale whatever the process's is.
std::string Point(const float p[3])
{
  return fmt::format("[{:g}, {:g}, {:g}]", double(p[0]), double(p[1]), double(p[2]));
}

} // namespace

void _Spring::SetDefaults()
{
  // Zero bytes already mean no length caps, no slack and an unbreakable spring, so only the fields
  // with another default are set below.
  std::memset(static_cast<void*>(this), 0, sizeof *this);
  id = 0xFFFFFFFFu;
  oIdxA = oIdxB = -1;
  activity = 1.0f;
  // Lies further back than updateInterval, so even a step starting at 0 updates the activity: 0 +
  // 1000000 >= 100000.
  lastUpdateStamp = -1000000;
  lastStepUs = -1;
  restLen = 1.0f;
  stiffness = 200.0f;
  damping = 5.0f;
  updateInterval = 100000;
  enabled = 1;
}

std::string _Spring::ToString(const char* separator) const
{
  const char* s = separator ? separator : "(null)";
  return fmt::format("oIdxA={} @ {}{}oIdxB={} @ {}{}restLen={}{}maxExt={}{}maxCompr={}{}slack={}{}stiffness={}{}"
                     "damping={}{}breakForce={}{}enabled={}{}broken={}",
                     oIdxA, Point(pointA), s, oIdxB, Point(pointB), s, restLen, s, maxExt, s, maxCompr, s, slack, s,
                     stiffness, s, damping, s, breakForce, s, int(enabled), s, int(broken));
}

_Spring* SpringManager::AddSpring(int32_t obj1Idx, int32_t obj2Idx)
{
  // Moves a terrain index to the second place, so end A is an object in every spring made here:
  // (-1, 7) becomes (7, -1), while (-1, -1) stays equal and is refused.
  if (obj1Idx == -1) std::swap(obj1Idx, obj2Idx);
  // Beyond the index rules the ends must be live objects: LinkObject grows
  // the chain array up to the index it is given.
  const bool ok = obj1Idx != obj2Idx && obj1Idx >= 0 && obj2Idx >= -1 && Live(obj1Idx) && (obj2Idx == -1 || Live(obj2Idx));
  if (!ok) {
    KE_LOG_ERROR("SpringManager::AddSpring: Cannot create spring - bad combination of object indices: obj1Idx={} "
                 "obj2Idx={}",
                 obj1Idx, obj2Idx);
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "SpringManager::AddSpring: Cannot create spring - bad combination of object indices: obj1Idx="
         << TmpStrInt(obj1Idx, 0, ' ', ',') << " obj2Idx=" << TmpStrInt(obj2Idx, 0, ' ', ',') << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    return nullptr;
  }
  const int32_t slot = AllocSpring();
  if (slot < 0) return nullptr;
  _Spring* spring = static_cast<_Spring*>(mSprings.At(slot));
  spring->SetDefaults();
  LinkObject(obj1Idx, uint32_t(slot));
  if (obj2Idx >= 0) LinkObject(obj2Idx, uint32_t(slot));
  // The defaults put 0xFFFFFFFF here, so the id has to be written after them.
  spring->id = uint32_t(slot);
  spring->oIdxA = obj1Idx;
  spring->oIdxB = obj2Idx;
  return spring;
}

int32_t SpringManager::AllocSpring()
{
  const int32_t slot = mSprings.GrowBy512(true);
  if (slot < 0) return -1;
  auto* pool = TCont::Instance<_Spring>();
  _Spring* record = nullptr;
  if (pool) {
    try {
      record = pool->Alloc();
    } catch (const std::bad_alloc&) {
      record = nullptr;
    }
  }
  // Gives the slot back when there is no record, so a failed allocation leaves no used slot
  // behind.
  if (!record) {
    mSprings.Free(slot);
    return -1;
  }
  record->SetDefaults();
  mSprings.Set(slot, record);
  return slot;
}

void SpringManager::FreeSpring(int32_t springIdx)
{
  if (!mSprings.IsUsed(springIdx)) return;
  if (auto* record = static_cast<_Spring*>(mSprings.At(springIdx)))
    if (auto* pool = TCont::Instance<_Spring>()) pool->Free(record);
  mSprings.Free(springIdx);
}

void SpringManager::LinkObject(int32_t objIdx, uint32_t springIdx)
{
  if (objIdx < 0) return;
  // Growth fills the gap with empty chains: index 9 on a vector of 4 makes it 10 long. It can also
  // move the buckets, so a pointer from Chain must not be kept across this call.
  if (size_t(objIdx) >= mChains.size()) mChains.resize(size_t(objIdx) + 1);
  KmIntChain::Append(mChains[size_t(objIdx)], int32_t(springIdx));
}

int32_t SpringManager::UnlinkSpring(KmIntChainBucket& chain, uint32_t springIdx)
{
  return KmIntChain::Remove(chain, int32_t(springIdx));
}

int32_t SpringManager::RemoveAllSprings(int32_t objIdx)
{
  if (objIdx < 0 || size_t(objIdx) >= mChains.size()) return -1;
  int32_t removed = 0;
  // Takes the head until the chain is empty, rather than following next, because each turn unlinks
  // the node it looked at.
  while (KmIntChainNode* head = mChains[size_t(objIdx)].head) {
    const int32_t s = head->value;
    _Spring* record = mSprings.IsUsed(s) ? static_cast<_Spring*>(mSprings.At(s)) : nullptr;
    if (record) {
      const int32_t other = record->oIdxA == objIdx ? record->oIdxB : record->oIdxA;
      if (other != -1) {
        const bool unlinked = other >= 0 && size_t(other) < mChains.size() &&
                              UnlinkSpring(mChains[size_t(other)], uint32_t(s)) == 0;
        if (!unlinked)
          KE_LOG_ERROR("SpringManager::RemoveAllConnectingSprings: Error removing spring from object pair, objIdx={} "
                       "obj2Idx={} springIdx={}",
                       objIdx, other, s);
      }
    }
    // Runs even when the slot holds no record; otherwise the same head would come up again and the
    // loop would not end.
    KmIntChain::Remove(mChains[size_t(objIdx)], s);
    if (record && mSprings.IsUsed(s)) FreeSpring(s);
    ++removed;
  }
  return removed;
}

void SpringManager::Clear()
{
  for (KmIntChainBucket& chain : mChains) KmIntChain::FreeAll(chain);
  std::vector<KmIntChainBucket>().swap(mChains);
  // The chains hold only indices, so the records are returned from the table itself, and each slot
  // is emptied before the table is cleared.
  for (int32_t i = int32_t(mSprings.highWater) - 1; i >= 0; --i) {
    if (!mSprings.IsUsed(i)) continue;
    if (auto* record = static_cast<_Spring*>(mSprings.At(i)))
      if (auto* pool = TCont::Instance<_Spring>()) pool->Free(record);
    mSprings.Set(i, nullptr);
  }
  mSprings.Clear();
}

} // namespace KmPhysics
