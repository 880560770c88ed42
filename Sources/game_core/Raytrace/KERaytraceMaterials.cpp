// The material tables of the traced collections (from their one-bit mask
// layers), the material mix at a voxel, and the LOD rebuild of the common
// collection's mask layers.
#include "KERaytrace.h"

#include "KmProjCore.h"

#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelAccess.h"
#include "game_volume/KmBoxI.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

#include <algorithm>
#include <cstring>

// Packs the mask layers a collection has loaded into a table of materials, then blends that table
// at one voxel. _CheckMaterials fills mTracedDbs in the order of the name list and gives sand,
// bedrock and mortar constants of their own. _MixMaterial walks the same table up to the first
// entry whose layer is -1, so it depends on that fill. _ReconstructMaterialLods works on the
// layers themselves and reads no table. A name's position in the list feeds the material's kind,
// so the order carries meaning.
const char* const kKmMaterialMaskNames[] = {
    "bedrock mask",  "sand mask",      "stone mask",   "concrete mask", "brick mask",      "mortar mask",
    "paint mask",    "flesh mask",     "bone mask",    "soil mask",     "vegetation mask", "fruit mask",
    "food mask",     "poop mask",      "plastic mask", "ceramic mask",  "fabric mask",     "leather mask",
    "rubber mask",   "wood mask",      "snow mask",    "ice mask",      "gold mask",       "copper mask",
    "bronze mask",   "nickel mask",    "steel mask",   "aluminium mask", "chromium mask",
};
// With 29 names the kinds given out below end at 28 + 3 = 31, the last bit that 1u << kind can
// hold. A 30th name would get kind 32, which _MixMaterial leaves out of mKinds.
const int32_t kKmMaterialMaskCount = int32_t(std::size(kKmMaterialMaskNames));

namespace {

using ke::database::ILayer;
using ke::database::LayerMatchMode;

// The plotter head's slot of the mixing-ratio layer ("matratio").
constexpr int32_t kSlotMatRatio = 30;

void Note(const char* text)
{
  gLog.SetAttr(KM_ATTR_YELLOW);
  gLog << text;
  gLog.SetAttr(KM_ATTR_GREY);
}

void SetColour(float out[3], float v)
{
  out[0] = out[1] = out[2] = v;
}

// Entries are packed from index 0, so the first layer of -1 ends the search; a full table ends at
// kMaxMaterials. Returns -1 for a name without an entry.
int32_t FindEntry(const _KERaytrace::_TracedDb& db, const char* name)
{
  for (int32_t k = 0; k < _KERaytrace::kMaxMaterials; ++k) {
    if (db.mMaterials[k].mLayer == -1) break;
    if (std::strcmp(db.mMaterials[k].mName, name) == 0) return k;
  }
  return -1;
}

} // namespace

// Appends to the tables without clearing them: a second run over a filled table would list its
// masks twice. _RunJob tests mMaterialTableBuilt before it calls this.
void _KERaytrace::_CheckMaterials()
{
  gLog << "Materials: ";
  const int32_t n = mProjCore ? std::min(mProjCore->mHeads.mCount, kTracedDbCount) : 0;
  if (n < 1) {
    gLog << "\n";
    return;
  }
  for (int32_t i = 0; i < n; ++i) {
    _KmVPlotterHead* head = mProjCore->mHeads.mHeads[i];
    if (!head || head->GetRecordCount() < 1) continue;
    const char* name = head->GetName().empty() ? "not_set" : head->GetName().c_str();
    ke::database::ILayerManager* manager = head->GetLayerManager();
    _TracedDb& db = mTracedDbs[i];
    for (int32_t j = 0; j < kKmMaterialMaskCount; ++j) {
      const char* mask = kKmMaterialMaskNames[j];
      if (j == 0)
        gLog << "\n  ph[" << i << "] (\"" << name << "\"): ";
      else if (j % 5 == 0)
        gLog << "\n    ";
      const int32_t id = manager ? manager->FindLayerId(mask, ke::database::kMatchExact) : -1;
      ILayer* layer = id >= 0 ? manager->GetLayer(id) : nullptr;
      if (!layer) {
        gLog << "['" << mask << "' missing], ";
      } else if (layer->IsEmpty()) {
        gLog << "['" << mask << "' empty], ";
      } else if (db.mMaterialCount < kMaxMaterials) {
        // k counts loaded masks that hold data while j counts names. With just sand and brick
        // present, brick becomes entry 1 although its name has index 4. Once the table is full,
        // further masks are dropped without a log entry.
        const int32_t k = db.mMaterialCount++;
        _Material& m = db.mMaterials[k];
        m = _Material{};
        m.mLayer = id;
        std::snprintf(m.mName, sizeof m.mName, "%s", mask);
        m.mColour[0] = 0.4f;
        m.mColour[2] = 0.4f;
        m.mParam = 1.0f;
        // Kinds 0, 1 and 2 are kept for sand, mortar and bedrock, which are overwritten further
        // down; brick (index 4) gets 7.
        m.mKind = uint32_t(j + 3);
        m.mWeight = 1.0f;
        gLog.SetAttr(KM_ATTR_WHITE);
        gLog << "#" << k << ": " << mask;
        gLog.SetAttr(KM_ATTR_GREY);
        gLog << ", ";
      }
    }

    // These lookups need the finished table. An absent material stays at -1, which no table index
    // in _MixMaterial can equal.
    db.mSand = FindEntry(db, "sand mask");
    db.mBedrock = FindEntry(db, "bedrock mask");
    db.mMortar = FindEntry(db, "mortar mask");
    if (db.mSand >= 0) {
      _Material& m = db.mMaterials[db.mSand];
      SetColour(m.mColour, 0.08f);
      SetColour(m.mColour2, 0.0f);
      m.mParam = 3.0f;
      m.mKind = 0;
      m.mWeight = 2.0f;
    }
    if (db.mBedrock >= 0) {
      _Material& m = db.mMaterials[db.mBedrock];
      SetColour(m.mColour, 0.02f);
      SetColour(m.mColour2, 0.0f);
      m.mParam = 1.0f;
      m.mKind = 2;
      m.mWeight = 1.0f;
    }
    if (db.mMortar >= 0) {
      _Material& m = db.mMaterials[db.mMortar];
      SetColour(m.mColour, 0.03f);
      SetColour(m.mColour2, 0.025f);
      m.mParam = 30.0f;
      m.mKind = 1;
      m.mWeight = 4.0f;

      // The lookup by name serves the notes alone. The layer that is read, here and in
      // _MixMaterial, is the one configured in the head's slot.
      const int32_t found = manager ? manager->FindLayerId("matratio", ke::database::kMatchWord) : -1;
      const int32_t configured = head->GetSlotLayerId(kSlotMatRatio);
      if (found != configured)
        Note(TmpStrCat5("\nNote: 'matratio' layer index (=", TmpStrInt(found, 0, '0', 0),
                        ") in LMAN doesn't match MATRATIOLAYER_I (=", TmpStrInt(configured, 0, '0', 0),
                        "; different matratio bitcounts possible or badly loaded to PH?)! "));
      ILayer* ratio = manager && configured >= 0 ? manager->GetLayer(configured) : nullptr;
      if (ratio) {
        uint64_t blocks = 0;
        // Data in a single LOD is enough to set mMatRatio. While it is unset, _MixMaterial uses
        // mortar at its full weight of 4.
        for (uint32_t l = 0; l < ratio->GetLodCount(); ++l) blocks += ratio->GetBtCount(l);
        if (blocks > 0)
          db.mMatRatio = 1;
        else
          Note("\nNote: 'matratio' layer contains no data! ");
      } else if (found < 0) {
        Note("\nNote: 'matratio' layer not loaded in PH and is not present in LMAN! ");
      } else {
        Note(TmpStrCat3("\nNote: 'matratio' layer not loaded in PH - yet it seems to be the LMAN layer #",
                        TmpStrInt(found, 0, '0', 0), "! "));
      }
    }
    db.mMaterialTableBuilt = 1;
  }
  gLog << "\n";
}

void _KERaytrace::_ReconstructMaterialLods()
{
  gLog << "Reconstructing material LODs.. ";
  gLog.SetAttr(KM_ATTR_RED);
  gLog << "Warn: only PHCommon collection processed!\n";
  gLog.SetAttr(KM_ATTR_GREY);
  _KmTimer timer;
  timer.GetElapsedUs();
  _KmVPlotterHead* head = mProjCore && mProjCore->mHeads.mCount > 0 ? mProjCore->mHeads.mHeads[0] : nullptr;
  ke::database::ILayerManager* manager = head ? head->GetLayerManager() : nullptr;
  // The corners are -2^29 and 2^29, so the edge length of 2^30 still fits a 32-bit int.
  const Box3<int> box = KmBoxIMake(-536870912, -536870912, -536870912, 536870912, 536870912, 536870912);
  for (int32_t j = 0; manager && j < kKmMaterialMaskCount; ++j) {
    const int32_t id = manager->FindLayerId(kKmMaterialMaskNames[j], ke::database::kMatchWord);
    ILayer* layer = id >= 0 ? manager->GetLayer(id) : nullptr;
    if (layer && layer->GetLodCount() > 0)
      head->RebuildLodsInAabb(id, 0, int32_t(layer->GetLodCount()) - 1, false, &box, false, 0);
  }
  const double seconds = double(timer.GetElapsedUs()) * 1e-6;
  gLog << "done in " << TmpStrScaled(seconds, 0, true, true, true) << ".\n";
}

// Averages the materials set at voxel p, weighted by mWeight. The collection's defaults go in
// first and remain the answer when there is no manager, the level is negative or no mask is set
// there.
void _KERaytrace::_MixMaterial(_MaterialMix& mix, const int32_t p[3], int32_t collection, int32_t level) const
{
  mix = _MaterialMix{};
  const _TracedDb* db = collection >= 0 && collection < kTracedDbCount ? &mTracedDbs[collection] : nullptr;
  const _Material& def = db ? db->mDefault : _Material{};
  std::memcpy(mix.mColour, def.mColour, sizeof mix.mColour);
  std::memcpy(mix.mColour2, def.mColour2, sizeof mix.mColour2);
  mix.mParam = def.mParam;
  // The tiny start value keeps the divisions below finite even if the matched weights add up to 0,
  // and is too small to shift a normal result.
  mix.mWeightSum = 0.000001f;
  _KmVPlotterHead* head = db && mProjCore && collection < mProjCore->mHeads.mCount
                              ? mProjCore->mHeads.mHeads[collection]
                              : nullptr;
  ke::database::ILayerManager* manager = head ? head->GetLayerManager() : nullptr;
  if (!manager || level < 0) return;

  float colour[3] = {}, colour2[3] = {}, param = 0.0f, heaviest = -1.0f;
  for (int32_t k = 0; k < kMaxMaterials; ++k) {
    const _Material& m = db->mMaterials[k];
    if (m.mLayer == -1) break;
    ILayer* layer = manager->GetLayer(m.mLayer);
    const ke::database::LayerLod* lod = layer ? layer->GetLod(uint32_t(level)) : nullptr;
    if (!lod || !ke::database::VoxelReader::IsVoxelSet(*lod, p[0], p[1], p[2])) continue;
    float w = m.mWeight;
    if (k == db->mMortar && db->mMatRatio) {
      ILayer* ratioLayer = manager->GetLayer(head->GetSlotLayerId(kSlotMatRatio));
      const ke::database::LayerLod* ratioLod = ratioLayer ? ratioLayer->GetLod(uint32_t(level)) : nullptr;
      // The ratio has 4 bits. With r = 5 the mortar weight becomes 4 * 5 / 15 = 1.33; beside sand
      // of weight 2, mParam comes out near (2 * 3 + 1.33 * 30) / 3.33 = 13.8. A zero, or a missing
      // ratio LOD, skips mortar before a flag or count is touched.
      const uint32_t r = ratioLod ? ke::database::VoxelReader::GetAttrib4(*ratioLod, p[0], p[1], p[2], 0) & 15u : 0u;
      if (r == 0) continue;
      mix.mMortarFraction = float(r) / 15.0f;
      w = w * float(r) / 15.0f;
    }
    for (int c = 0; c < 3; ++c) {
      colour[c] += w * m.mColour[c];
      colour2[c] += w * m.mColour2[c];
    }
    param += w * m.mParam;
    mix.mWeightSum += w;
    if (k == db->mSand) mix.mSand = 1;
    if (k == db->mBedrock) mix.mBedrock = 1;
    if (k == db->mMortar) mix.mMortar = 1;
    if (m.mKind < 32) mix.mKinds |= 1u << m.mKind;
    ++mix.mMatched;
    // The strict comparison keeps the earlier entry on a tie, and the start value of -1 lets even
    // a weight of 0 be recorded.
    if (w > heaviest) {
      heaviest = w;
      mix.mHeaviest = k;
      mix.mHeaviestLayer = m.mLayer;
    }
  }
  if (mix.mMatched == 0) return;
  for (int c = 0; c < 3; ++c) {
    mix.mColour[c] = colour[c] / mix.mWeightSum;
    mix.mColour2[c] = colour2[c] / mix.mWeightSum;
  }
  mix.mParam = param / mix.mWeightSum;
}
