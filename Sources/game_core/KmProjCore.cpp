#include "KmProjCore.h"

#include "game_core/Edit/KmClientInteract.h"
#include "game_core/Raytrace/KERaytrace.h"

#include "KmGameCoreStatics.h"

#include "Core/Log/Log.h"
#include "kmLegacyScene/VmScene.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendVScene.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "km_t/TCont.h"
#include "km_t/TmpStr.h"

#include <cstdio>
#include <cstring>
#include <new>

// Entries 0..7 are the game core's table, 8..18 the further ones the world driver reads.
const float kKmToolColours[kKmToolColourCount][4] = {
    {0.0f, 0.0f, 0.1f, 1.0f},  {0.7f, 0.0f, 0.1f, 1.0f}, {0.9f, 0.3f, 0.1f, 1.0f}, {0.0f, 0.35f, 0.1f, 1.0f},
    {0.9f, 0.4f, 0.1f, 1.0f},  {1.0f, 0.5f, 0.1f, 1.0f}, {0.2f, 0.9f, 0.1f, 1.0f}, {0.5f, 1.0f, 0.0f, 1.0f},
    {0.8f, 0.8f, 0.0f, 1.0f},  {0.0f, 0.0f, 0.5f, 1.0f}, {0.5f, 0.0f, 0.5f, 1.0f}, {1.0f, 0.0f, 0.5f, 1.0f},
    {0.0f, 0.5f, 0.5f, 1.0f},  {0.5f, 0.5f, 0.5f, 1.0f}, {1.0f, 0.5f, 0.5f, 1.0f}, {0.0f, 1.0f, 0.5f, 1.0f},
    {0.5f, 1.0f, 0.5f, 1.0f},  {1.0f, 1.0f, 0.5f, 1.0f}, {0.2f, 0.2f, 0.8f, 1.0f}};

namespace {

// A fixed-width field as temporary text; a field another part filled to its
// last byte is cut there instead of being read past.
template <size_t N>
const char* FieldText(const char (&field)[N])
{
  const size_t n = strnlen(field, N);
  char* out = TmpStrAlloc(int32_t(n + 1));
  std::memcpy(out, field, n);
  out[n] = 0;
  return out;
}

template <size_t N>
void SetField(char (&field)[N], const char* text)
{
  std::snprintf(field, N, "%s", text ? text : "");
}

// base + "/" + folder, or base alone for an empty folder.
const char* JoinFolder(const char* base, const char* folder)
{
  return folder[0] ? TmpStrCat3(base, "/", folder) : base;
}

struct ToolDefault
{
  const char* name;
  float colour[4];
  int32_t colourIndex;
  float radius;
  float secondary;
  uint32_t flagsA;
  float factor;
  float embed;
};

constexpr float kFromTable = -1.0f; // take the colour from the tool colour table
constexpr ToolDefault kToolDefaults[_KmProjCore::kToolCount] = {
  {"none", {1, 0, 0, 1}, 0, 0.0f, 0.05f, 0x280000, 1.0f, 0.0f},
  {"Brush", {0.9f, 0.3f, 0.1f, 1}, 2, 0.1f, 0.1f, 0x280000, 1.0f, 0.5f},
  {"Blob", {kFromTable, 0, 0, 0}, 2, 0.1f, 0.1f, 0x8280000, 0.5f, 0.5f},
  {"Removal", {1, 0, 0, 1}, 0, 0.2f, 0.2f, 0x280038, 1.0f, 0.5f},
  {"Erosion", {1, 0, 0, 1}, 0, 0.05f, 0.05f, 0x280000, 1.0f, 0.5f},
  {"Color Picker", {1, 1, 1, 1}, 0, 0.05f, 0.05f, 0x280000, 1.0f, 0.5f},
  {"Explosion", {1, 0, 0, 1}, 0, 0.2f, 1.0f, 0x280000, 1.0f, 0.5f},
  {"PSys int.", {1, 0, 0, 1}, 0, 0.05f, 0.05f, 0x280000, 1.0f, 0.5f},
};

} // namespace

// ---- mutex table and job blocks

KmProjIPCSharedMem::KmProjIPCSharedMem(int32_t) { InitFolder(nullptr); }

// InitFolder, ReleaseBlocks and the mutex table: KmJobExchange.cpp.

// ---- folders

const char* _KmProjCore::_Folders::Base() const
{
  const char* base = root[0] ? FieldText(root) : ".";
  return data[0] ? TmpStrCat3(base, "/", FieldText(data)) : base;
}

const char* _KmProjCore::_Folders::CompiledPath() const { return JoinFolder(Base(), FieldText(compiled)); }
const char* _KmProjCore::_Folders::TempPath() const { return JoinFolder(Base(), FieldText(temp)); }
const char* _KmProjCore::_Folders::VideoPath() const { return JoinFolder(Base(), FieldText(video)); }

void _KmProjCore::_Folders::DeriveFields()
{
  SetField(videoOut, TmpStrCat3(VideoPath(), "/", "rt"));
  const char* p = TempPath();
  if (flags & 1) {
    p = CompiledPath();
    if (compiledSub[0]) p = TmpStrCat3(p, "/", FieldText(compiledSub));
  }
  SetField(shadeVolumePath, JoinFolder(p, FieldText(shadeVolumes)));
}

// ---- project core

_KmProjCore::_KmProjCore()
{
  mJobExchange.mCore = this;
  mLogStream.Init();
  // Bits 2 to 14, 16 and 17.
  mOptionFlags = 0x7FFCu | 0x30000u;
  SetUpTools();
  mFolders.DeriveFields();
  // The first four collections' heads exist from the start; the world driver
  // binds them when it loads the collections.
  for (int pass = 0; pass < 4; ++pass) {
    if (mHeads.mCount >= KmPlotterHeadSet::kCapacity) break;
    _KmVPlotterHead* head = new (std::nothrow) _KmVPlotterHead(mHeads.mCount);
    mHeads.mHeads[mHeads.mCount] = head;
    if (head) ++mHeads.mCount;
  }
}

_KmProjCore::~_KmProjCore()
{
  Cleanup();
  mText.clear();
  for (BoxRecord& b : mBoxes) b.handle.Release();
  mVehicles.stopwatchName.Release();
  ReleaseToolNames();
  mHeads.Clear();
  KmLogFileClose(mLogStream, mLegacyLogOpen, mLegacyLogState);
  mLegacyLogOpen = false;
  mLogStream.CloseFile();
  {
    std::lock_guard<std::recursive_mutex> lock(mCamStates.mMutex);
    if (auto* pool = TCont::Instance<_KmProjBatchParam::_CamState>())
      for (_KmProjBatchParam::_CamState* state : mCamStates.mStates) pool->Free(state);
    mCamStates.mStates.clear();
    mCamStates.mUsed.clear();
  }
  KmCloseMutexTable(mMutexTable);
}

void _KmProjCore::SetUpTools()
{
  for (int i = 0; i < kToolCount; ++i) {
    const ToolDefault& d = kToolDefaults[i];
    _KmLegacyTool& t = mTools[i];
    t.name.Reset();
    t.name.Set(d.name);
    const float* colour = d.colour[0] == kFromTable ? kKmToolColours[2] : d.colour;
    std::memcpy(t.colour, colour, sizeof t.colour);
    t.colourIndex = d.colourIndex;
    t.radiusM = d.radius;
    t.secondarySize = d.secondary;
    t.flagsA = d.flagsA;
    t.flagsB = 7;
    t.factor = d.factor;
    t.embedCoef = d.embed;
    const float v[4] = {0, 0, 0, -1};
    std::memcpy(t.vector, v, sizeof v);
  }
}

void _KmProjCore::ReleaseToolNames()
{
  for (_KmLegacyTool& t : mTools) t.name.Release();
}

void _KmProjCore::Cleanup()
{
  ReleaseToolNames();
  KmLogFileClose(mLogStream, mLegacyLogOpen, mLegacyLogState);
  mLegacyLogOpen = false;
  // The explosion caches hold handles into the heads' databases.
  KmExplosionReleaseCaches();
  mHeads.Clear();
  mVehicles.Reset();
}

const char* _KmProjCore::ImportModeName(int32_t mode)
{
  switch (mode) {
  case 0: return "COMMON";
  case 1: return "IMPEX";
  case 2: return "ASYNC_IMPEX";
  case 3: return "ATLAS";
  default: return "unknown";
  }
}

// ---- shut-down

void KmProjShutdown()
{
  KERendVolume::_KmRendVScene& renderScene = KERendVolume::RenderContext();
  KERendVolume::KevvRenderer().RemoveAllEntities();
  // The legacy render scene.
  renderScene.Reset();
  KERendVolume::RAtomManager().CloseAll();
  _KmProjCore* core = KmGetProjCore();
  if (core) core->mHeads.Clear();
  VmScene& scene = KmGetVmScene();
  scene.Reset(true);
  // The two legacy records beside the project core: the legacy scene (its clear
  // just above), the render scene through its release, then the first once more.
  renderScene.ReleaseRenderSceneResources();
  scene.Reset(true);
  if (_KERaytrace* rt = KmGetRaytrace()) rt->_RemoteProcessing(1);
  if (core) {
    core->mJobExchange.ReleaseBlocks(1000, 1500);
    KmCloseMutexTable(core->mMutexTable);
    core->Cleanup();
  }
  scene.ReleaseObjects();
}
