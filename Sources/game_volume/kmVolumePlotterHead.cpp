// Construction, settings, binding and layer preparation of the plotter head.
#include "kmVolumePlotterHead.h"

#include "Core/Log/Log.h"
#include "Database/Private/LayerManager.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <atomic>
#include <cstring>

using ke::database::ILayer;
using ke::database::ILayerManager;
using ke::database::LayerLod;

namespace {

// Binds a plotter head to the layers of a layer manager and keeps resolved layer and LOD pointers
// per LOD record. Init names and empties the slots; PrepareRenderLayers then finds or creates the
// named layers, fills the records and adds further layers through PrepareLayer and the aux
// methods. Slot 0 is the occupancy layer against which those later steps measure levels, so it
// must be bound first. mSlots holds ids and mRecords the pointers resolved from them, so the two
// have to change together.
const char* const kSlotTableNames[_KmVPlotterHead::kNamedSlotCount] = {
  "volume",       "rend/color1",      "rend/color2",     "rend/color4",    "rend/color8",      "rend/color16",
  "rend/color32", "rend/color4bck",   "rend/color32bck", "rend/n4",        "rend/n8",          "rend/n16",
  "rend/ao1",     "rend/ao2",         "rend/ao4",        "rend/ao8",       "rend/shine",       "rend/shade",
  "rend/shadedyn", "rend/iidyn",      "rend/fog",        "lprobeconfig",   "lprobedata",       "rend/compiled",
  "subvox8",      "surfmask",         "modBT",           "mod",            "mask",             "status",
  "matratio",     "metallicity4",     "metallicity_flat", "metalcolor8",   "roughness4",       "specular8",
  "specular32",   "glossiness4",      "emissive32",      "skin128",        "skin_extension128", "rend/n32",
};

struct SlotSetup
{
  // The order matches the parameters of CreateLayer. SetLodMethods takes the two methods the other
  // way round.
  uint32_t dataType, methodB, methodA;
};
// Indexed by slot, row for row with kSlotTableNames, so an entry added to one table needs its
// partner in the other. PrepareRenderLayers uses it only for layers it has to create; a layer
// found by name keeps its own settings.
const SlotSetup kSlotSetup[_KmVPlotterHead::kNamedSlotCount] = {
  {1, 4, 1},   {10, 4, 1},  {11, 4, 1},  {12, 4, 1}, {13, 4, 1}, {14, 4, 1}, {15, 4, 1},  {12, 4, 1},  {15, 4, 1},
  {20, 4, 1},  {21, 4, 1},  {22, 4, 1},  {26, 4, 1}, {27, 4, 1}, {28, 4, 1}, {29, 4, 1},  {15, 3, 1},  {0, 4, 1},
  {0, 3, 1},   {0, 3, 1},   {42, 3, 1},  {36, 4, 1}, {37, 4, 1}, {30, 0, 0}, {0, 4, 1},   {0, 4, 1},   {1, 4, 1},
  {1, 4, 1},   {1, 4, 1},   {0, 4, 1},   {110, 4, 1}, {110, 4, 1}, {0, 4, 1}, {0, 4, 1},   {110, 4, 1}, {0, 4, 1},
  {15, 4, 1},  {0, 4, 1},   {15, 4, 1},  {120, 4, 1}, {120, 4, 1}, {23, 0, 1},
};

const char* const kMaterialMaskNames[] = {
  "bedrock mask",  "sand mask",    "stone mask",  "concrete mask",  "brick mask",   "mortar mask",
  "paint mask",    "flesh mask",   "bone mask",   "soil mask",      "vegetation mask", "fruit mask",
  "food mask",     "poop mask",    "plastic mask", "ceramic mask",  "fabric mask",  "leather mask",
  "rubber mask",   "wood mask",    "snow mask",   "ice mask",       "gold mask",    "copper mask",
  "bronze mask",   "nickel mask",  "steel mask",  "aluminium mask", "chromium mask",
};

// BT edge exponents stay at 30 or below, so that every BT's box (key << edge)
// still fits the 32-bit level-0 coordinates.
constexpr uint32_t kMaxBtEdgeExponent = 30;

// The 1st, 9th, 17th ... call reports.
bool CountdownReports(std::atomic<int32_t>& countdown)
{
  // A report sets the counter to 8. The next seven calls take it down to 1 and stay silent, and
  // the eighth reaches 0 and reports again.
  if (countdown.fetch_sub(1) - 1 < 1) {
    countdown.store(8);
    return true;
  }
  return false;
}

std::atomic<int32_t> gPrepareLayerCountdown{0};
std::atomic<int32_t> gAuxLayerCountdown{0};
// Shared by all heads of the process, so the cleanup notice appears once and not per head.
std::atomic<bool> gCleanupReported{false};

// LayerLod offers no setter for its level and BT edge: the accessor is
// rebuilt in place (its address stays, which the records and the per-thread
// caches key on; the caches' handles are dropped and made again on next use).
bool RelevelLod(LayerLod* lod, int64_t level, int64_t exponent)
{
  // Checked on signed 64-bit values before the casts below, where a negative level would turn into
  // a huge unsigned one.
  if (level < 0 || exponent < 0 || exponent > 31) {
    KE_LOG_ERROR("_KmVPlotterHead::ShiftLevels: LOD {} would get level {} and BT edge exponent {} ({})",
                 lod->GetLodIndex(), level, exponent, "left unshifted");
    return false;
  }
  auto* layer = static_cast<ke::database::Layer*>(lod->GetLayer());
  // These are read out first because the object they come from ends with the destructor call.
  const uint32_t index = lod->GetLodIndex(), attrib = lod->GetAttribBitExponent();
  lod->~LayerLod();
  new (lod) LayerLod(index, layer, attrib, uint32_t(exponent), uint32_t(level));
  return true;
}

} // namespace

// -1 marks an unbound slot, which the rest of the class tests by sign.
_KmVPlotterHead::_KmVPlotterHead(int32_t collectionIndex) : mCollectionIndex(collectionIndex)
{
  std::fill(std::begin(mSlots), std::end(mSlots), -1);
  mTransform.SetIdentity();
  mWorkRec.Reset();
  for (LodRecord& r : mRecords) r = LodRecord{};
}

_KmVPlotterHead::~_KmVPlotterHead() { CleanupData(); }

// PrepareRenderLayers creates missing layers at base minus offset, floored at 0. A second of
// 0xFFFFFFFF means the same as offset. A depth of 0 does not last: Init and PrepareRenderLayers
// replace it with 2.
void _KmVPlotterHead::SetLevelRange(int32_t base, int32_t depth, int32_t offset, uint32_t second)
{
  mBaseLevel = base;
  mAveragingDepth = depth;
  mLevelOffset = offset;
  mSecondLevelOffset = second == 0xFFFFFFFFu ? offset : int32_t(second);
}

void _KmVPlotterHead::SetCollectionFlags(int32_t a, int32_t b, int32_t c)
{
  mCollectionFlags[0] = a, mCollectionFlags[1] = b, mCollectionFlags[2] = c;
}

void _KmVPlotterHead::SetCollectionParams(int32_t a, float b, int32_t c, uint8_t d)
{
  mCollectionParamA = a, mCollectionParamB = b, mCollectionParamC = c, mCollectionParamD = d;
}

// Switching on also forces an averaging depth of 1 and no smoothing. Switching off does not bring
// the earlier values back, so the caller has to set them again.
void _KmVPlotterHead::SetAltLightSet(bool on)
{
  mAltLight = uint8_t(on);
  for (LodRecord& r : mRecords) r.altLight = uint8_t(on);
  if (on) {
    mAveragingDepth = 1;
    mSmoothingRadius = 0.0f;
  }
}

// The centre is scaled by 8192 and the half extent by 2^(13 + k * step), so the boxes share a
// centre and, for a positive step, grow with k. Centre 1, half extent 2 and step 1 give -8192 to
// 24576 for record 0 and -24576 to 40960 for record 1. A shift outside 0 to 63 collapses the box
// to its centre.
void _KmVPlotterHead::SetLodBoxes(const TVector3<int>& centre, const TVector3<int>& halfExtent, int32_t step)
{
  // 32-bit arithmetic as the boxes are stored; the shifts themselves are done
  // on 64 bits so that a large step gives wrapped values, not undefined ones.
  auto corner = [](int32_t c, int32_t h, int64_t shift, int32_t sign) {
    const uint64_t centre8k = uint64_t(int64_t(c)) * 8192u;
    const uint64_t ext = shift >= 0 && shift < 64 ? uint64_t(int64_t(h)) << shift : 0;
    return int32_t(uint32_t(sign > 0 ? centre8k + ext : centre8k - ext));
  };
  for (int32_t k = 0; k < mRecordCount; ++k) {
    const int64_t shift = 13 + int64_t(k) * step;
    Box3<int>& b = mRecords[k].box;
    b.min = {corner(centre.x, halfExtent.x, shift, -1), corner(centre.y, halfExtent.y, shift, -1),
             corner(centre.z, halfExtent.z, shift, -1)};
    b.max = {corner(centre.x, halfExtent.x, shift, 1), corner(centre.y, halfExtent.y, shift, 1),
             corner(centre.z, halfExtent.z, shift, 1)};
  }
}

namespace {

// Scales an edge by 2^n: 8 becomes 32 for n = 2 and 2 for n = -2, and an edge of 1 drops to 0 for
// n = -1. Shifts of 64 or more are undefined in C++, so they are answered with 0.
uint32_t ShiftEdge(uint64_t edge, int32_t n)
{
  const uint64_t r = n >= 0 ? (n < 64 ? edge << n : 0) : (-n < 64 ? edge >> -n : 0);
  return uint32_t(r);
}

} // namespace

// Moves the whole head by n levels: the base level, the LODs of the bound layers, and the copies
// of level and voxel size kept in the records.
void _KmVPlotterHead::ShiftLevels(int32_t n)
{
  mBaseLevel += n;
  // Each layer once, though several slots may name it.
  std::vector<ILayer*> seen;
  for (int32_t s = 0; s < kSlotCount && mManager; ++s) {
    ILayer* layer = mSlots[s] >= 0 ? mManager->GetLayerSafe(mSlots[s]) : nullptr;
    // Without this test a layer named by two slots would move by 2n.
    if (!layer || std::find(seen.begin(), seen.end(), layer) != seen.end()) continue;
    seen.push_back(layer);
    for (uint32_t l = 0; l < layer->GetLodCount(); ++l) {
      LayerLod* lod = layer->GetLod(l);
      RelevelLod(lod, int64_t(lod->GetLevel()) + n, int64_t(lod->GetBtEdgeExponent()) + n);
    }
  }
  for (LodRecord& r : mRecords)
    for (SlotEntry& e : r.slots) {
      // The entries hold their own numbers, not views of the LOD, so they are moved here as well.
      // For n = 2, level 3 with voxel size 8 becomes level 5 with size 32.
      e.level = uint32_t(int32_t(e.level) + n);
      e.voxelSize = ShiftEdge(e.voxelSize, n);
    }
}

const char* _KmVPlotterHead::GetLayerSlotName(int32_t slot)
{
  return slot >= 0 && slot < kNamedSlotCount ? kSlotTableNames[slot] : nullptr;
}

// Leaves the head with names and records but no bound layers; PrepareRenderLayers has to follow.
// Calling it again drops the earlier bindings and restores the full record count, which
// PrepareRenderLayers may have lowered.
int32_t _KmVPlotterHead::Init(uint32_t collectionIndex, const _KmRendVolumeSettings* settings,
                              ILayerManager* manager, const char* name)
{
  mCollectionIndex = int32_t(collectionIndex);
  mSettings = settings;
  mManager = manager;
  mName = name ? name : "";
  // With the name "a", slot 6 becomes "a/rend/color32". A null name leaves the bare table name,
  // without a leading slash.
  for (int32_t i = 0; i < kSlotCount; ++i)
    mSlotNames[i] = i < kNamedSlotCount ? (name ? mName + "/" + kSlotTableNames[i] : kSlotTableNames[i]) : "";
  mWorkRec.Reset();
  // Must precede the FillLodRecord calls, which resolve whatever ids they find here.
  std::fill(std::begin(mSlots), std::end(mSlots), -1);
  mContentBox = Box3<int>(true);
  if (mAveragingDepth == 0) mAveragingDepth = 2;
  mRecordCount = kLodRecordCount;
  for (int32_t j = 0; j < kLodRecordCount; ++j) {
    InitLodRecord(j, settings, this);
    FillLodRecord(j);
  }
  return 0;
}

// Copies mAltLight, so a SetAltLightSet call made before Init still reaches the records.
void _KmVPlotterHead::InitLodRecord(int32_t j, const _KmRendVolumeSettings* settings, _KmVPlotterHead* head)
{
  LodRecord& r = mRecords[j];
  r.index = j;
  r.head = head;
  r.settings = settings;
  r.altLight = mAltLight;
  r.spare = 0;
  for (SlotEntry& e : r.slots) e = SlotEntry{};
}

// Rebuilds record j from mSlots, pairing it with LOD j of each layer. That fits layers starting at
// the occupancy level; PrepareLayer fills its entries itself because its layers may start higher.
// Only slot 0 receives a level and voxel size here.
void _KmVPlotterHead::FillLodRecord(int32_t j)
{
  LodRecord& r = mRecords[j];
  for (int32_t i = 0; i < kSlotCount; ++i) {
    SlotEntry& e = r.slots[i];
    e = SlotEntry{};
    e.lodIndex = j;
    if (mSlots[i] < 0) continue;
    e.id = mSlots[i];
    e.layer = mManager ? mManager->GetLayerSafe(mSlots[i]) : nullptr;
    e.lod = e.layer ? e.layer->GetLod(uint32_t(j)) : nullptr;
    if (i == 0 && e.lod) {
      e.level = e.lod->GetLevel();
      // Capped at 31 so that the size still fits 32 bits.
      e.voxelSize = uint32_t(uint64_t(1) << std::min<uint32_t>(e.level, 31));
    }
  }
}

// Unbinds the slots and blanks their entries in the active records. The layers themselves stay in
// the manager, so whoever owns the manager still has to remove them.
void _KmVPlotterHead::CleanupData()
{
  if (mManager) {
    for (int32_t s = 0; s < kSlotCount; ++s) {
      if (mSlots[s] < 0) continue;
      mSlots[s] = -1;
      for (int32_t j = 0; j < mRecordCount; ++j) {
        SlotEntry& e = mRecords[j].slots[s];
        e = SlotEntry{};
        e.lodIndex = 0;
      }
    }
  }
  if (!gCleanupReported.exchange(true)) {
    gLog.SetAttr(12) << "_KmVPlotterHead::CleanupData() not implemented properly! This needs to be fixed!\n";
    gLog.SetAttr(7);
  }
}

// Returns the id of a new layer, or an error after removing the half-made layer again. LOD 0 is
// added directly; the coarser ones are left to RebuildLodsInAabb.
int32_t _KmVPlotterHead::CreateLayer(const char* name, uint32_t firstLevel, uint32_t lodCount, uint32_t dataType,
                                     uint32_t methodB, uint32_t methodA)
{
  if (!mManager) return -1;
  // Exponent of the coarsest BT edge, with 3 for the 8 voxels along a BT. For 15 LODs, first level
  // 13 gives 13 + 3 + 14 = 30 and passes, while 14 is refused. Testing before AddLayer means a
  // refusal leaves nothing to undo.
  const uint64_t lastExponent = uint64_t(firstLevel) + 3 + (lodCount > 0 ? lodCount - 1 : 0);
  if (lastExponent > kMaxBtEdgeExponent) {
    KE_LOG_ERROR("_KmVPlotterHead::CreateLayer: levels {} to {} of \"{}\" make BTs beyond the 32-bit coordinates "
                 "({})",
                 firstLevel, uint64_t(firstLevel) + (lodCount > 0 ? lodCount - 1 : 0), name ? name : "",
                 "BT edge 2^" + std::to_string(lastExponent));
    return -1;
  }
  const int32_t id = int32_t(mManager->AddLayer());
  ILayer* layer = mManager->GetLayer(id);
  if (!layer) return -1;
  layer->SetName(name ? name : "");
  layer->SetDataType(dataType, true);
  layer->SetLodMethods(methodA, methodB);
  const uint32_t r = layer->AddLod(3, firstLevel);
  if (r != 0) {
    mManager->RemoveLayerSafe(id);
    return int32_t(r);
  }
  if (!layer->GetLod(0)) {
    mManager->RemoveLayerSafe(id);
    return -1;
  }
  RebuildLodsInAabb(id, 0, int32_t(lodCount) - 1, true, nullptr, false, 0);
  return id;
}

// Binds one free slot to an existing or new layer, whose first level may lie above the occupancy's
// but not below it. Negative results tell the causes apart: -6 slot out of range, -2 slot already
// bound, -3 no occupancy layer, -4 occupancy without LODs, -5 level finer than occupancy.
int32_t _KmVPlotterHead::PrepareLayer(uint32_t slot, const char* name, int32_t level, int32_t lodCount,
                                      uint32_t dataType, uint32_t methodB, uint32_t methodA, int32_t existingId)
{
  if (slot > 91) return -6;
  if (mSlots[slot] >= 0) return -2;
  ILayer* occupancy = mManager && mSlots[0] >= 0 ? mManager->GetLayerSafe(mSlots[0]) : nullptr;
  if (!occupancy) return -3;
  if (occupancy->GetLodCount() == 0) return -4;
  const int64_t b = occupancy->GetLod(0)->GetLevel();
  // A positive level is absolute; zero or less counts upwards from the occupancy. With occupancy
  // at level 2, a level of -3 gives f = 5 and o = 3.
  const int64_t f = level > 0 ? level : b - level;
  const int64_t o = f - b;
  if (o < 0) return -5;
  int64_t n = lodCount;
  // Fewer than 1 means as many LODs as the occupancy has from level f upwards: 15 with o = 3
  // leaves 12.
  if (n < 1) n = int64_t(occupancy->GetLodCount()) - o;
  int32_t id = -1;
  if (ILayer* existing = existingId >= 0 ? mManager->GetLayerSafe(existingId) : nullptr) {
    id = existingId;
    if (CountdownReports(gPrepareLayerCountdown)) {
      KE_LOG_DEBUG("_KmVPlotterHead::PrepareLayer: (printed 1x in 8) Using pre-existing LMan layer (idx={} "
                   "name=\"{}\") - some functionality may be broken if layer or its LODs weren't set up properly",
                   id, existing->GetName());
      gLog.SetAttr(14) << fmt::format("_KmVPlotterHead::PrepareLayer: (printed 1x in 8) Using pre-existing LMan "
                                      "layer (idx={} name=\"{}\") - some functionality may be broken if layer or "
                                      "its LODs weren't set up properly\n",
                                      id, existing->GetName())
                              .c_str();
      gLog.SetAttr(7);
    }
  } else {
    if (f > INT32_MAX || n > INT32_MAX) return -1;
    id = CreateLayer(name, uint32_t(f), uint32_t(n), dataType, methodB, methodA);
    if (id < 0) return id;
  }
  mSlots[slot] = id;
  ILayer* layer = mManager->GetLayer(id);
  for (int32_t j = 0; j < mRecordCount; ++j) {
    SlotEntry& e = mRecords[j].slots[slot];
    e.id = id;
    e.layer = layer;
    // Record j stands for level b + j, which is LOD j - o of this layer. With b = 2 and o = 3,
    // record 5 uses LOD 2 at level 7, while records 0 to 2 are finer than the layer and get no
    // LOD.
    e.lodIndex = j < o ? -1 : int32_t(j - o);
    e.lod = j < o ? nullptr : layer->GetLod(uint32_t(j - o));
    e.level = j < o ? 0 : uint32_t(b + j);
    e.voxelSize = uint32_t(uint64_t(1) << std::min<uint32_t>(e.level, 31));
  }
  return 0;
}

bool _KmVPlotterHead::RecordZeroHasOccupancy() const
{
  return mRecordCount > 0 && mRecords[0].slots[0].layer && mRecords[0].slots[0].lod;
}

// Returns the aux index k, not the slot number, which is kAuxSlotBase + k. An existing layer with
// exactly this name is bound instead of creating a second one.
int32_t _KmVPlotterHead::PrepareGetAuxLayer(const char* name, bool highRange, int32_t levelOffset, int32_t lodCount,
                                            uint32_t dataType, uint32_t methodB, uint32_t methodA)
{
  // A low-range search that finds no free slot runs on into the high range; a high-range search
  // never falls back to the low one.
  int32_t k = highRange ? kHighAuxFirst : 0;
  while (k < kAuxCount && mSlots[kAuxSlotBase + k] >= 0) ++k;
  if (k >= kAuxCount) {
    KE_LOG_WARN("_KmVPlotterHead::PrepareGetAuxLayer: cannot provide aux layer, all were used up already");
    return -1;
  }
  if (!RecordZeroHasOccupancy()) return -1;
  const int32_t found = mManager->FindLayerId(name ? name : "", ke::database::kMatchExact);
  if (found >= 0 && CountdownReports(gAuxLayerCountdown)) {
    KE_LOG_DEBUG("Layer \"{}\" (and some others) already exists in LMan - will try to assign it to a new aux slot "
                 "in the Ph (note that this is potentially dangerous - what if the layer wasn't initialized "
                 "correctly?)",
                 name ? name : "");
    gLog.SetAttr(14) << fmt::format("Layer \"{}\" (and some others) already exists in LMan - will try to assign it "
                                    "to a new aux slot in the Ph (note that this is potentially dangerous - what "
                                    "if the layer wasn't initialized correctly?)\n",
                                    name ? name : "")
                            .c_str();
    gLog.SetAttr(7);
  }
  // A negative offset is raised to 0, because PrepareLayer refuses levels finer than the
  // occupancy. Should the sum be 0, PrepareLayer reads it as relative, which gives the same level.
  const int32_t level = int32_t(mRecords[0].slots[0].lod->GetLevel()) + std::max(levelOffset, 0);
  const int32_t count = lodCount < 0 ? int32_t(mRecords[0].slots[0].layer->GetLodCount()) : lodCount;
  if (PrepareLayer(uint32_t(kAuxSlotBase + k), name, level, count, dataType, methodB, methodA, found) != 0)
    return -1;
  return k;
}

// Looks among this head's own aux slots first and goes to PrepareGetAuxLayer only if no bound
// layer has the name. Either way the result is an aux index, or negative on failure.
int32_t _KmVPlotterHead::GetOrCreateAuxLayer(const char* name, bool highRange, int32_t levelShift, int32_t lodCount,
                                             uint32_t dataType, uint32_t methodB, uint32_t methodA)
{
  int32_t found = -1;
  for (int32_t k = highRange ? kHighAuxFirst : 0; k < kAuxCount && found < 0; ++k) {
    const int32_t id = mSlots[kAuxSlotBase + k];
    ILayer* layer = id >= 0 && mManager ? mManager->GetLayerSafe(id) : nullptr;
    if (layer && name && layer->GetName() == name) found = k;
  }
  if (!RecordZeroHasOccupancy()) return -1;
  if (found < 0) {
    const int32_t k = PrepareGetAuxLayer(name, highRange, 0, lodCount, dataType, methodB, methodA);
    if (k < 0) return k;
    ShiftSlotLevels(kAuxSlotBase + k, levelShift, levelShift);
    return k;
  }
  ILayer* layer = mManager->GetLayerSafe(mSlots[kAuxSlotBase + found]);
  const int32_t lod0 = layer->GetLodCount() ? int32_t(layer->GetLod(0)->GetLevel()) : 0;
  // Measured from the layer's present level, so repeated calls do not add up. With occupancy at
  // level 2 and levelShift 1, a layer already at 3 gets delta 0 and one at 5 gets -2.
  const int32_t delta = int32_t(mRecords[0].slots[0].lod->GetLevel()) - lod0 + levelShift;
  ShiftSlotLevels(kAuxSlotBase + found, delta, delta);
  return found;
}

// Reaches the LODs through the records, so only those that an active record points to are moved.
// RelevelLod keeps their addresses, which lets the record pointers stay as they are.
void _KmVPlotterHead::ShiftSlotLevels(int32_t slot, int32_t levelDelta, int32_t exponentDelta)
{
  if (slot < 0 || slot >= kSlotCount || (levelDelta == 0 && exponentDelta == 0)) return;
  for (int32_t j = 0; j < mRecordCount; ++j) {
    LayerLod* lod = mRecords[j].slots[slot].lod;
    if (!lod) continue;
    RelevelLod(lod, int64_t(lod->GetLevel()) + levelDelta, int64_t(lod->GetBtEdgeExponent()) + exponentDelta);
  }
}

// Call after Init and SetLevelRange, which supply the names and levels used here. A failure
// returns at once and leaves the slots bound so far as they are.
int32_t _KmVPlotterHead::PrepareRenderLayers(int32_t mode)
{
  if (!mManager) return -1;
  if (mAveragingDepth == 0) mAveragingDepth = 2;
  const int32_t level = mBaseLevel - mLevelOffset;
  for (int32_t i = 0; i < kSlotCount; ++i) {
    const char* table = GetLayerSlotName(i);
    if (!table) {
      // Clears ids left by an earlier run in slots without a table name; PrepareLayer would refuse
      // a slot that is still bound with -2.
      mSlots[i] = -1;
      continue;
    }
    const std::string& slotName = mSlotNames[i];
    int32_t id = -1;
    // Mode 0 wants the exact prefixed name, mode 1 matches the bare table name as a word, and
    // other modes match the prefixed name as a word.
    if (mode == 0) id = mManager->FindLayerId(slotName.c_str(), ke::database::kMatchExact);
    else if (mode == 1) id = mManager->FindLayerId(table, ke::database::kMatchWord);
    else id = mManager->FindLayerId(slotName.c_str(), ke::database::kMatchWord);
    mSlots[i] = id;
    if (id < 0) {
      const SlotSetup& s = kSlotSetup[i];
      id = CreateLayer(slotName.c_str(), uint32_t(std::max(level, 0)), 15, s.dataType, s.methodB, s.methodA);
      if (id < 0) return -1;
      mSlots[i] = id;
    }
  }
  // Waits until all ids are known, and comes before PrepareLayer and the aux calls, which read the
  // occupancy from slot 0 and record 0.
  for (int32_t j = 0; j < kLodRecordCount; ++j) FillLodRecord(j);
  if (!mRecords[0].slots[0].layer) return -1;
  // Keeps later loops from visiting records for which the occupancy has no LOD.
  mRecordCount = std::min<int32_t>(mRecordCount, int32_t(mRecords[0].slots[0].layer->GetLodCount()));
  const std::string colorBt = mName + "/" + "rend/color_BT8/16";
  // Level -3 places this layer three levels above the occupancy, so one of its voxels spans a
  // whole 8-voxel occupancy BT. Passing -1 as the existing id means a new layer is created on each
  // call.
  if (int32_t r = PrepareLayer(kSlotColorBT, colorBt.c_str(), -3, 15, 17, 4, 1, -1); r != 0) return r;
  // The mask names carry no head prefix, so heads on the same manager end up sharing these layers
  // through the exact-name lookup. A lodCount of -1 requests as many LODs as the occupancy has.
  for (const char* mask : kMaterialMaskNames)
    if (int32_t r = GetOrCreateAuxLayer(mask, false, 0, -1, 1, 4, 1); r < 0) return r;
  return 0;
}

// The set owns its heads. The destructor calls CleanupData a second time, which then finds no
// bound slot. Entries may be null and are skipped, and the zeroed count makes a repeated Clear do
// nothing.
void KmPlotterHeadSet::Clear()
{
  for (int32_t i = mCount - 1; i >= 0; --i) {
    if (mHeads[i]) {
      mHeads[i]->CleanupData();
      delete mHeads[i];
    }
    mHeads[i] = nullptr;
  }
  mCount = 0;
}
