/*
 * Sets up, resets and tears down the state that the volume renderer shares, and answers small
 * questions about render scale and weights. The constructor fills matrices, foveation levels,
 * colour tables and client pass values; Reset empties the resources again but keeps settings such
 * as foveation. Each extended-info record owns chains of tsegms, quads and chunks that live in
 * other managers, so records must be released while those managers still hold their data. Records
 * and debug primitives come from TCont pools and go back to them instead of being deleted. The
 * functions here take no locks themselves.
 */
#include "kmRendVScene.h"
#include "kmRendScene/Shared/KmRendShared.h"

#include "kmRendLog.h"

#include "Core/Math/Matrix.h"
#include "Database/Private/ShaderPrograms.h"
#include "km_t/TCont.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace KERendVolume {

namespace {

constexpr uint32_t kExtInfoGrowth = 1024;
constexpr double kFixedOne = 2147483647.0;

// The clamp keeps the product within int32_t; it is computed in double because a float cannot hold
// 2147483647 exactly. Example: 0.5 gives 1073741823 after truncation.
int32_t Fixed(double v) { return int32_t(std::clamp(v, 0.0, 1.0) * kFixedOne); }
uint32_t Rgba8(const RenderSceneTables::Colour& c)
{
  // Dropping 23 of the 31 bits leaves 8 per channel, red in the lowest byte: 2147483647 becomes
  // 255 and 1073741823 becomes 127. Channels must not be negative, or the sign bits would spill
  // into the other bytes.
  return uint32_t(c.rgba[0] >> 23) | uint32_t(c.rgba[1] >> 23) << 8 | uint32_t(c.rgba[2] >> 23) << 16 |
         uint32_t(c.rgba[3] >> 23) << 24;
}

template <typename T>
void FreeRecord(T* record)
{
  if (auto* pool = TCont::Instance<T>()) pool->Free(record);
}

// Codes are compared as packed text, so an unknown code quietly counts as 1.0.
float ScaleFactor(uint32_t code)
{
  if (code == ScaleCode("1x1b")) return 1.0f;
  if (code == ScaleCode("1.5")) return 1.5f;
  if (code == ScaleCode("2x2")) return 2.0f;
  if (code == ScaleCode("3x3")) return 3.0f;
  if (code == ScaleCode("4x4")) return 4.0f;
  return 1.0f;
}

// Octant permutations: child c = x + 2y + 4z.
uint8_t Permute(uint8_t mask, const int (&to)[8])
{
  // Moves each set bit c to bit to[c]. With the y/z swap, mask 0x04 (child 2, y) becomes 0x10
  // (child 4, z).
  uint8_t out = 0;
  for (int c = 0; c < 8; ++c)
    if (mask >> c & 1) out |= uint8_t(1u << to[c]);
  return out;
}

float DefaultReferenceWeight(const int32_t p[3]) { return RenderContext().ReferenceWeight(p); }

} // namespace

// Starts out measuring from the context's own referencePoint. Taking the address here does not
// build the context; the first call through it does.
float (*gReferenceWeight)(const int32_t p[3]) = &DefaultReferenceWeight;

// Rewrites all four level records before the mode is checked, so a rejected mode keeps the old
// index but still loses custom level values. In VR, level 1 gets its own flags and values, and
// modes 0 and 1 return early; modes 2 and 3 are warned about yet still stored below.
void SetFoveatedRenderingMode(FoveatedSettings& s, bool vr, uint32_t mode)
{
  for (auto& level : s.levels) {
    level.flags = (level.flags & ~0x39BEFu) | 0x6410u;
    const float values[6] = {0.1f, 0.2f, 2.5f, 0.9f, 1.0f, 100.0f};
    std::copy(values, values + 6, level.values);
  }
  s.debug &= ~7u;
  s.after[0] = s.after[1] = 0;
  if (vr) {
    auto& l = s.levels[1];
    l.flags = (l.flags & ~0x39BFEu) | 0x6401u;
    l.values[0] = 0.1f;
    l.values[1] = 0.35f;
    l.values[2] = 3.0f;
    l.values[5] = 100.0f;
    if (mode < 2) {
      s.mode = mode;
      return;
    }
    detail::Warning("Warning: The foveated rendering mode specified doesn't match any predefined mode for VR (" +
                    std::to_string(mode) + " instead of 0 or 1).\n");
  }
  // IsRenderScaled uses the mode as an index into the four levels, so nothing above 3 may be
  // stored.
  if (mode > 3) {
    detail::Error("Error: Cannot set foveated rendering mode, invalid mode specified.\n");
    return;
  }
  s.mode = mode;
}

// Written as a negated range test so that a NaN scale also counts as off.
bool IsScaleOff(const RenderScale& r) { return !(r.scale >= 0.99f && r.scale <= 1.01f) || r.flag != 0; }

// The adjustments are per channel and reach palette A only; brightness 0 with contrast and
// saturation 1 is neutral. Palette B, the cube and the octant tables come out the same on every
// call.
void BuildRenderSceneTables(RenderSceneTables& t, const float b[3], const float c[3], const float s[3])
{
  const auto set = [](RenderSceneTables::Colour& col, double r, double g, double bl) {
    col.rgba[0] = Fixed(r);
    col.rgba[1] = Fixed(g);
    col.rgba[2] = Fixed(bl);
    col.rgba[3] = int32_t(kFixedOne);
  };
  // Palette A: muted level colours, adjusted by brightness, contrast and
  // saturation.
  static constexpr int32_t kA[16][3] = {
      {1090519038, 306708478, 306708478}, {1090519038, 579338238, 306708478}, {1090519038, 1090519038, 306708478},
      {306708478, 1090519038, 306708478}, {306708478, 1090519038, 1090519038}, {306708478, 306708478, 1090519038},
      {579338238, 579338238, 579338238}};
  for (int i = 0; i < 16; ++i) {
    // Only seven rows of kA are filled, so entries 7 to 15 take the grey value in all channels.
    const int32_t* src = i < 7 ? kA[i] : kA[5];
    const int32_t grey = 306708478;
    float x1[3];
    for (int k = 0; k < 3; ++k) {
      const double x = i < 7 ? src[k] : grey;
      // Contrast scales the distance from mid level 1073741824, then brightness shifts by a share
      // of it. With contrast 0.5 and brightness 0, 306708478 moves to about 690225151, halfway to
      // the middle.
      x1[k] = float(std::trunc((x - 1073741824.0) * c[k] + 1073741824.0) + b[k] * 1073741824.0);
    }
    // Saturation stretches each channel away from the mean of the three: 0 gives pure grey, above
    // 1 can leave the valid range, hence the clamp before the integer cast.
    const double m = (double(x1[0]) + x1[1] + x1[2]) / 3.0;
    for (int k = 0; k < 3; ++k)
      t.paletteA[i].rgba[k] = int32_t(std::trunc(std::clamp((x1[k] - m) * s[k] + m, 0.0, 2147483647.0)));
    t.paletteA[i].rgba[3] = int32_t(kFixedOne);
    t.paletteA8[i] = Rgba8(t.paletteA[i]);
  }
  static constexpr double kB[8][3] = {{1, 0, 0}, {1, 0.5, 0}, {1, 1, 0}, {0, 1, 0},
                                      {0, 1, 1}, {0, 0, 1},   {0.5, 0, 1}, {0.5, 0.5, 1}};
  for (int i = 0; i < 16; ++i) {
    if (i < 8) set(t.paletteB[i], kB[i][0], kB[i][1], kB[i][2]);
    else set(t.paletteB[i], 0.5, 0.5, 0.5);
    t.paletteB8[i] = Rgba8(t.paletteB[i]);
  }
  // Red runs fastest, so the entry for steps k, j, i is i * 49 + j * 7 + k, and 5 * 7 * 7 fills
  // all 245 entries.
  int n = 0;
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 7; ++j)
      for (int k = 0; k < 7; ++k, ++n) {
        set(t.cube[n], k / 6.0, j / 6.0, i / 4.0);
        t.cubeF[n][0] = float(k / 6.0);
        t.cubeF[n][1] = float(j / 6.0);
        t.cubeF[n][2] = float(i / 4.0);
        t.cubeF[n][3] = 1.0f;
        t.cube8[n] = uint32_t(255 * k / 6) | uint32_t(255 * j / 6) << 8 | uint32_t(255 * i / 4) << 16 | 255u << 24;
      }
  // 0: swap y and z; 1: swap x and z; 2: x -> y -> z -> x.
  static constexpr int kPerm[3][8] = {{0, 1, 4, 5, 2, 3, 6, 7}, {0, 4, 2, 6, 1, 5, 3, 7}, {0, 2, 4, 6, 1, 3, 5, 7}};
  for (int p = 0; p < 3; ++p)
    for (int m = 0; m < 256; ++m) {
      t.octant[p][m] = Permute(uint8_t(m), kPerm[p]);
      // Needs 16 bits, since mask 255 gives 1020.
      t.octant4[p][m] = uint16_t(t.octant[p][m] * 4);
    }
}

_KmRendVScene::_KmRendVScene()
{
  for (int i = 0; i < 16; ++i) {
    // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix.
    cameraMatrix[i] = (i % 5 == 0) ? 1.0f : 0.0f;
    for (auto& m : vramTransforms) m[i] = cameraMatrix[i];
    for (auto& m : eyeMatrices) m[i] = cameraMatrix[i];
    for (auto& v : views)
      for (auto& m : v.transforms) m[i] = cameraMatrix[i];
  }
  for (auto& r : rotations) KmEulerToMat3(referenceRotation, r);
  SetFoveatedRenderingMode(foveated, false, 0);
  SetFoveatedRenderingMode(foveated, false, 0);
  const float zero[3] = {0, 0, 0}, one[3] = {1, 1, 1};
  BuildRenderSceneTables(tables, zero, one, one);
  InitAuxRecord(clientPass);
  ResetCamera(true, -1.0f);
  ResetViewParams(0.1f, 0.05235988f, 0.33f);
}

_KmRendVScene::~_KmRendVScene()
{
  Reset();
  // The logs again (a write since the reset may have opened one) and the object reference.
  for (TLogStream& log : clientPass.logs) log.CloseFile();
  debugObject.Release();
  ReleaseChainTables();
  textureAtlas.Release();
  quadBuffers.Release();
  extInfos.Clear();
  tsegmMan.Clear();
  fonts.Clear();
}

void _KmRendVScene::Reset()
{
  for (int i = 0; i < 2; ++i) {
    clientPass.logs[i].CloseFile();
    clientPass.logClosed[i] = true;
  }
  // The client passes' values go back to their start; the logs stay closed.
  clientPass.first = 1;
  // These values repeat those in InitAuxRecord, so keep the two in step. Calling it here instead
  // would initialise the streams again and clear the logClosed flags just set.
  for (int32_t& slot : clientPass.slots) slot = -1;
  clientPass.count = 40;
  clientPass.scale = 2.0f;
  clientPass.limit = 1500;
  clientPass.width = 14;
  ClearDebugPrimitives();
  FreeFonts();
  ReleaseRenderSceneResources();
}

void _KmRendVScene::ClearStats() { drawStats = {}; }

void _KmRendVScene::ReleaseChainTables()
{
  for (DebugPrimitiveTable& table : debugPrimitives) table.Clear();
}

void _KmRendVScene::InitAuxRecord(ClientPassRecord& record)
{
  record.first = 1;
  for (int32_t& slot : record.slots) slot = -1;
  record.count = 40;
  record.scale = 2.0f;
  for (TLogStream& log : record.logs) {
    log.Init();
    log.mFlags &= ~TLogStream::kConsoleOutput;
  }
  record.limit = 1500;
  record.width = 14;
  record.logClosed[0] = record.logClosed[1] = false;
}

void _KmRendVScene::ClearDebugPrimitives()
{
  for (auto& table : debugPrimitives) table.Clear();
}

ScDbgPrimitive* DebugPrimitiveTable::Add(uint32_t word)
{
  auto* pool = TCont::Instance<ScDbgPrimitive>();
  if (!pool) return nullptr;
  ScDbgPrimitive* p = nullptr;
  try {
    // Room in the list is made before the pool element is taken, so push_back cannot throw and
    // leave a primitive that no list holds.
    primitives.reserve(primitives.size() + 1);
    p = new (pool->Alloc()) ScDbgPrimitive();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  p->word = word;
  primitives.push_back(p);
  return p;
}

void DebugPrimitiveTable::Clear()
{
  auto* pool = TCont::Instance<ScDbgPrimitive>();
  for (ScDbgPrimitive* p : primitives) {
    p->~ScDbgPrimitive(); // releases a kind-6 object reference
    if (pool) pool->Free(p);
  }
  primitives.clear();
  buckets.clear();
}

void _KmRendVScene::FreeFonts()
{
  // A signed 64-bit counter lets an empty table start at -1 and skip the loop.
  for (int64_t i = int64_t(fonts.highWater) - 1; i >= 0; --i) {
    if (!fonts.IsUsed(int32_t(i))) continue;
    FreeRecord(static_cast<_KmRendFont*>(fonts.At(int32_t(i))));
    fonts.Free(int32_t(i));
  }
}

void _KmRendVScene::ResetRenderSceneDetail()
{
  detailLevel = 400.0f;
  detailLevelI = 400;
  // Starts the table over: what a world before left in it is freed, not dropped.
  quadBuffers.Release();
  quadBufferCount = 256;
  quadCounters[0] = quadCounters[1] = 0;
  const float zero[3] = {0, 0, 0}, one[3] = {1, 1, 1};
  BuildRenderSceneTables(tables, zero, one, one);
}

void _KmRendVScene::ReleaseRenderSceneResources()
{
  quadBuffers.Configure(0, false);
  quadBuffers.Configure(0, false);
  // Must run before the managers are cleared below, because freeing a record hands its tsegms and
  // chunks back to them.
  for (int64_t i = int64_t(extInfos.highWater) - 1; i >= 0; --i)
    if (extInfos.IsUsed(int32_t(i))) FreeExtendedInfoSlot(uint32_t(i));
  quadBuffers.Release();
  extInfos.Clear();
  tsegmMan.Clear();
  KE_GLSL_SHADERS::_Program::ReleaseSlot(KE_GLSL_SHADERS::ProgramTable(), programSlot, true,
                                         KE_GLSL_SHADERS::ShaderTable());
  programSlot = -1;
}

int32_t _KmRendVScene::AddExtendedInfo()
{
  // The slot is claimed first and the record built second; if the pool or the allocation fails,
  // the slot is given back so that no used slot stays without a record.
  const int32_t index = extInfos.GrowBy(kExtInfoGrowth, true);
  _RAtomExtendedInfo* info = nullptr;
  if (index >= 0) {
    if (auto* pool = TCont::Instance<_RAtomExtendedInfo>()) {
      try {
        info = new (pool->Alloc()) _RAtomExtendedInfo();
      } catch (const std::bad_alloc&) {
        info = nullptr;
      }
    }
  }
  if (!info) {
    if (index >= 0) extInfos.Free(index);
    return -1;
  }
  extInfos.Set(index, info);
  return index;
}

void _KmRendVScene::FreeExtendedInfoSlot(uint32_t slot)
{
  if (slot > uint32_t(INT32_MAX)) return;
  _RAtomExtendedInfo* info = ExtendedInfo(slot);
  if (info) {
    // Newest tsegm first, then back along the owner chain; a broken chain
    // (an index outside the table) ends the walk.
    for (int64_t c = int64_t(info->newestTSegm) - 1; c >= 0;) {
      _RAtomTSegm* t = tsegmMan.TSegm(c);
      if (!t) break;
      // Read before the release, after which the tsegm's fields can no longer be relied on.
      const int32_t prev = t->prevOfOwner;
      tsegmMan.ReleaseTSegm(uint32_t(c));
      c = prev;
    }
    info->newestTSegm = 0;
    while (_RAtomQuad* q = info->quads) {
      // The head moves on before the quad is freed, so the list never points at a freed element.
      info->quads = q->next;
      FreeRecord(q);
    }
    if (info->chunks) quadBuffers.ReleaseChunks(extInfos, int32_t(slot));
    bool linked = false;
    // One link in use is enough for a single callback that receives the whole array; afterwards
    // every link is reset, with or without a callback.
    for (int32_t l : info->neighbourPairs) linked = linked || l >= 0;
    if (linked) {
      if (releaseProbeLinks) releaseProbeLinks(info->neighbourPairs);
      for (int32_t& l : info->neighbourPairs) l = -1;
    }
    FreeRecord(info->transform);
    info->transform = nullptr;
  }
  if (extInfos.IsUsed(int32_t(slot))) {
    FreeRecord(info);
    extInfos.Free(int32_t(slot));
  }
}

ViewScale _KmRendVScene::PixelToViewScale(float x, float y, bool applyScaling) const
{
  // The viewport size starts at 0, so the divisor is held at 1 or more. Example: x 960 in a 1920
  // wide viewport gives 0.5, and 1.0 once a "2x2" code applies.
  ViewScale s{x / float(std::max(viewportWidth, 1)), y / float(std::max(viewportHeight, 1))};
  if (applyScaling && IsRenderScaled() && scaleCode != 0) {
    const float f = ScaleFactor(scaleCode);
    s.x *= f;
    s.y *= f;
  }
  return s;
}

bool _KmRendVScene::IsRenderScaled() const
{
  // Master switch: with renderScaling at 0, none of the settings below count.
  if (!renderScaling) return false;
  if (scaleCode != 0 || renderScaleFlag != 0 || (paramFlags & 7u) != 0) return true;
  if (foveated.mode < 4) {
    const uint32_t f = foveated.levels[foveated.mode].flags;
    if ((f & 3u) != 0 && ((f >> 4) & 3u) == 1) return true;
  }
  if (IsScaleOff(renderScale)) return true;
  // Needs low bits equal to 2 together with bit 2, as in stereoMode 6.
  return (stereoMode & 3u) == 2 && (stereoMode & 4u) != 0;
}

float _KmRendVScene::ReferenceWeight(const int32_t p[3]) const
{
  const float dx = float(p[0]) - referencePoint[0], dy = float(p[1]) - referencePoint[1],
              dz = float(p[2]) - referencePoint[2];
  // With d the squared distance, the result equals 0.002 * d * (2 - d): 0 at the reference point,
  // 0.002 at d = 1, 0 again at d = 2 and negative beyond, as nothing is clamped.
  const float q = 1.0f - (dx * dx + dy * dy + dz * dz);
  return (1.0f - q * q) * 0.002f;
}

_KmRendVScene& RenderContext()
{
  // Built on the first call, which the language makes thread-safe; later use of the object is not
  // guarded by this.
  static _KmRendVScene context;
  return context;
}

} // namespace KERendVolume
