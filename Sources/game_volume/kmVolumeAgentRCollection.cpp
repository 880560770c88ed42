/*
 * Fills a render collection with the layers of a plotter head, arranged in groups such as colour,
 * normals and lighting. InitCollection resets the collection and copies the head's context into
 * it; _LoadCollectionLayers then adds the base layer and the groups whose switches are on. Each
 * fixed layer is found through the head's slot table or by name, as the mByName bits decide, while
 * precedence materials are looked up by their exact names. The collection and the head are shared
 * state that both methods read through the agent's members.
 */
#include "kmVolumeAgentRCollection.h"
#include "kmVolumePlotterHead.h"

#include "Core/Log/Log.h"
#include "Database/Private/LayerManager.h"
#include "Database/Private/VoxelMaterials.h"
#include "km_t/TLogStream.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>

namespace KEPlotterAgent {

namespace {

// Precedence misses: the first and then every 991st is reported.
std::atomic<int32_t> gPrecedenceMissCountdown{0};

// After a report the counter holds 991; the next 990 calls bring it down to 1 and return false,
// and the one after that reaches 0 and reports. The counter is shared by all agents in the
// process.
bool PrecedenceMissReported()
{
  if (gPrecedenceMissCountdown.fetch_sub(1) - 1 >= 1) return false;
  gPrecedenceMissCountdown.store(991);
  return true;
}

// These numbers go to both GetSlotLayerId and GetLayerName, so they must match the head's own
// numbering.
constexpr int32_t kVolume = 0, kColor2 = 2, kColor4 = 3, kColor8 = 4, kColor16 = 5, kColor32 = 6, kN16 = 11,
                  kAO1 = 12, kAO2 = 13, kAO4 = 14, kAO8 = 15, kShineK = 16, kShadeDynK = 18, kIIDynK = 19,
                  kFogK = 20, kProbeConfig = 21, kProbeData = 22, kMetallicity4 = 31, kRoughness4 = 34;

} // namespace

// Reset comes first because it would otherwise discard the values set here. Without a head, the
// three head fields stay as Reset left them.
void _RendCollectionLoaderAgent::InitCollection()
{
  if (!mCollection) return;
  _RendCollection& c = *mCollection;
  c.Reset();
  if (mHead) {
    c.layerManager = mHead->GetLayerManager();
    // Points into the head itself, so the head must outlive the collection's use of it.
    c.atlasGraph = &mHead->mAtlasGraph;
    c.currentLevel = mHead->mCurrentLevel;
  }
  c.minusOne = -1;
  c.callerValue[0] = mCallerValue[0];
  c.callerValue[1] = mCallerValue[1];
  // Added as unsigned because signed overflow is undefined; the sum wraps instead.
  c.callerSum = int32_t(uint32_t(mCallerValue[0]) + uint32_t(mCallerValue[1]));
}

// Returns -1 when there is no head or, in the search by name, no manager or no name for k. That
// search matches suffixes, so a layer name may carry a prefix.
int32_t _RendCollectionLoaderAgent::LayerIndexOf(int32_t k, bool byName) const
{
  if (!mHead) return -1;
  if (!byName) return mHead->GetSlotLayerId(k);
  const ke::database::ILayerManager* m = mHead->GetLayerManager();
  const char* name = _KmVPlotterHead::GetLayerName(k);
  return m && name ? m->FindLayerId(name, ke::database::kMatchSuffix) : -1;
}

// Relies on the caller having checked mCollection. Colour, normals and probes go through their own
// add methods; other groups take a plain entry and are extended only if it was accepted.
void _RendCollectionLoaderAgent::AddInto(int group, int32_t k, bool byName)
{
  // A missing layer (index -1 included) is refused by the checked lookup in AddEntry.
  const uint32_t index = uint32_t(LayerIndexOf(k, byName));
  switch (group) {
  case _RendCollection::GROUP_COLOUR: mCollection->AddColourEntry(index, true); return;
  case _RendCollection::GROUP_NORMALS: mCollection->AddNormalsEntry(index, true); return;
  case _RendCollection::GROUP_PROBES: mCollection->AddProbeEntry(index, true); return;
  default: break;
  }
  const int32_t i = mCollection->AddEntry(index, true, 0, 0);
  if (i >= 0) mCollection->ExtendGroup(group, i);
}

// Returns 0 both after loading and when the collection or head is missing, so the result does not
// tell these apart.
int32_t _RendCollectionLoaderAgent::_LoadCollectionLayers()
{
  if (!mCollection || !mHead) return 0;
  std::unique_ptr<TLogBlock> block;
  if (mVerbose) block = std::make_unique<TLogBlock>(gLog, 1, "_RendCollectionLoaderAgent::_LoadCollectionLayers()");
  _RendCollection& c = *mCollection;

  const int32_t base = c.AddEntry(uint32_t(LayerIndexOf(kVolume, false)), false, 0, 0);
  c.ExtendGroup(_RendCollection::GROUP_BASE, base);

  // The search by name tries five colour layers, the slot table only three; both go from the
  // highest width down.
  if (mSwitch[kColour]) {
    if (mByName & kByNameColour) {
      for (int32_t k : {kColor32, kColor16, kColor8, kColor4, kColor2}) AddInto(_RendCollection::GROUP_COLOUR, k, true);
    } else {
      for (int32_t k : {kColor32, kColor16, kColor4}) AddInto(_RendCollection::GROUP_COLOUR, k, false);
    }
  }
  if (mSwitch[kNormals]) AddInto(_RendCollection::GROUP_NORMALS, kN16, mByName & kByNameNormals);

  if (mSwitch[kPrecedenceMats]) {
    const KE_VOLUME_MAT::_BaseMatTable& table = KE_VOLUME_MAT::gBaseMatTable;
    const std::vector<int32_t>& precedence = table.GetRenderPrecedence();
    const ke::database::ILayerManager* m = mHead->GetLayerManager();
    for (size_t i = 0; i < precedence.size(); ++i) {
      const int32_t mat = precedence[i];
      const KE_VOLUME_MAT::MaterialRecord* r = table.GetMaterial(mat);
      // The clamp stops a negative length from turning into a huge size_t.
      const std::string name = r ? std::string(r->name, size_t(std::clamp(r->nameLength, 0, 99))) : std::string();
      const int32_t id = m && r ? m->FindLayerId(name.c_str(), ke::database::kMatchExact) : -1;
      const int32_t e = id >= 0 ? c.AddEntry(uint32_t(id), true, uint32_t(mat), uint32_t(std::max(mat, 0))) : -1;
      if (e >= 0) {
        c.ExtendGroup(_RendCollection::GROUP_PRECEDENCE, e);
        continue;
      }
      // The order matters: a layer that was found but refused by AddEntry is neither reported nor
      // counted, so only real lookup misses advance the countdown.
      if (id >= 0 || !PrecedenceMissReported()) continue;
      KE_LOG_WARN("_RendCollectionLoaderAgent::_LoadCollectionLayers: A precedence table mat #{} which is base mat "
                  "#{} `{}` layer not found in ph '{}'",
                  i, mat, name, mHead->GetName());
      gLog.SetAttr(14) << ("_RendCollectionLoaderAgent::_LoadCollectionLayers: Warning: A precedence table mat #" +
                           std::to_string(i) + " which is base mat #" + std::to_string(mat) + " `" + name +
                           "` layer not found in ph '" + mHead->GetName() + "'\n")
                              .c_str();
      gLog.SetAttr(7);
    }
  }

  // One bit selects the lookup for AO, probes, fog, shine and both dynamic groups; metallicity and
  // roughness have their own.
  const bool lightingByName = mByName & kByNameLighting;
  if (mSwitch[kAO])
    for (int32_t k : {kAO8, kAO4, kAO2, kAO1}) AddInto(_RendCollection::GROUP_AO, k, lightingByName);
  if (mSwitch[kMetalRough]) {
    AddInto(_RendCollection::GROUP_METALLICITY, kMetallicity4, mByName & kByNameMetalRough);
    AddInto(_RendCollection::GROUP_ROUGHNESS, kRoughness4, mByName & kByNameMetalRough);
  }
  if (mSwitch[kProbes]) {
    AddInto(_RendCollection::GROUP_PROBES, kProbeConfig, lightingByName);
    AddInto(_RendCollection::GROUP_PROBES, kProbeData, lightingByName);
  }
  if (mSwitch[kFog]) AddInto(_RendCollection::GROUP_FOG, kFogK, lightingByName);
  if (mSwitch[kShine]) AddInto(_RendCollection::GROUP_SHINE, kShineK, lightingByName);
  if (mSwitch[kShadeDyn]) AddInto(_RendCollection::GROUP_SHADE_DYN, kShadeDynK, lightingByName);
  if (mSwitch[kIIDyn]) AddInto(_RendCollection::GROUP_II_DYN, kIIDynK, lightingByName);
  return 0;
}

} // namespace KEPlotterAgent
