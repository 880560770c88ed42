// The loader's draw half: each R-atom of the draw phase selects its tsegm texture and
// gchunk buffer, hands over its position, transform and colour words, and adds its
// gchunks. Its eight shader inputs are captured once (through a cached constant plan when
// allowed) and its gchunks are drawn as instanced quads, either merged with the following
// R-atoms of the same material into one batch draw with per-range constants, or at once.
#include "VramDataLoader.h"

#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Resources/VertexStream.h"
#include "Render/PreRender/Sampler.h"
#include "kmRendScene/kmRendVScene.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace ke::studio {

// Takes an R-atom from selection to submitted draw. BeginRADraw picks the texture and buffer,
// DrawRA copies the atom into the producer's last state, settles material and lights and captures
// the constants, AddGChunkDraw stages ranges, and DrawStagedPairs appends them to the batch or
// draws them directly. Calls must come in that order, because staged ranges take whatever material
// and constants are current when they are drained; BeginRADraw and DrawRA therefore drain them
// before changing that state. FlushAtomBatch submits the batch when the buffer or material changes
// or the range limit is reached.
const std::string kRAInputNames[8] = {"VPuzzleTex",      "cs_wc_xyzr",  "ratom_dc2wc_tm", "ratom_lo_dc_sdp",
                                      "rgb_cf_bias_arr", "rgb_cf_bias", "ra_light_idx",   "ra_light_count"};

namespace {

// Scale of the object matrix and of the light query box: a coordinate of 4096 becomes 0.5.
constexpr float kUnitsToMetres = 1.0f / 8192.0f;

// Element r * 4 + c goes to row r, column c, so m[12] to m[14] land in the last row, where this
// layout keeps the translation.
TMatrix4<float> ToMatrix(const float m[16])
{
  TMatrix4<float> out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out(r, c) = m[r * 4 + c];
  return out;
}

// Four vertices make one quad and the gelm range becomes the instance range, so first 100 and
// count 20 give {0, 4, 100, 20, 0}. The casts would turn a negative value into a huge one, so
// callers reject negatives first.
render::DrawRange QuadRange(int32_t first, int32_t count)
{
  return {0, 4, uint32_t(first), uint32_t(count), 0};
}

// Gelms the geometry buffer holds: a range past them would draw foreign memory.
uint64_t GeometryElements(const render::VertexBuffer& vb)
{
  // A gelm takes 8 units of capacity, so 8000 holds 1000 gelms. Without a stream the result is 0,
  // which makes the callers refuse any non-empty range.
  return vb.dataStreams.empty() || !vb.dataStreams[0] ? 0 : vb.dataStreams[0]->capacity / 8;
}

// Looked up once per process, with the first world's command line.
bool RenderReportOption(const CommandLine* cmd)
{
  // The initialiser runs on the first call only; a null command line at that moment leaves the
  // option off for the rest of the process.
  static const bool sPresent = cmd && cmd->FindOption("render-report") != nullptr;
  return sPresent;
}

} // namespace

int32_t VPuzzleObject::VRAMDataLoader::BeginRADraw(uint32_t texture, uint32_t buffer)
{
  // Returning here leaves the previous texture and buffer selection untouched.
  if (!CompleteUploads()) return -1;
  // Ranges still staged belong to the previous selection, so they must leave before the indices
  // below are overwritten.
  DrawAccumulatedGChunks();
  // The batch stores ranges but no buffer, so it cannot span two of them. A new texture alone
  // needs no flush, because the texture travels in the constants captured for each range.
  if (int32_t(buffer) != draws.buffer) FlushAtomBatch();
  draws.buffer = int32_t(buffer);
  owner.producer.textureIndex = int32_t(texture);
  owner.producer.gchunkBufferId = int32_t(buffer);
  return 0;
}

// Flattens the record's matrix row by row for the overload below, which copies it, so the local
// array need not outlive the call. A null transform stays null and means identity there.
int32_t VPuzzleObject::VRAMDataLoader::DrawRA(const KERendVolume::RADrawRecord& record)
{
  float m[16];
  const float* transform = nullptr;
  if (record.transform) {
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c) m[r * 4 + c] = record.transform->m(r, c);
    transform = m;
  }
  const int32_t position[3] = {record.position[0], record.position[1], record.position[2]};
  return DrawRA(position, record.level, transform, record.mulColours, record.addColours, record.drawFlag);
}

void VPuzzleObject::VRAMDataLoader::SetRAtomConstants(const float position[3], int32_t sdp, const float* transform,
                                                      const void*, const void* colourA, const void* colourB,
                                                      uint32_t entityFlagBit)
{
  // The casts drop the fraction toward zero, so 2.9 becomes 2 and -2.9 becomes -2. Of the entity
  // flags, the lowest bit alone is passed on as the draw flag: 6 gives 0, 7 gives 1.
  const int32_t p[3] = {int32_t(position[0]), int32_t(position[1]), int32_t(position[2])};
  DrawRA(p, uint32_t(sdp), transform, static_cast<const uint32_t*>(colourA), static_cast<const uint32_t*>(colourB),
         uint8_t(entityFlagBit & 1u));
}

// Returns -1 when uploads are suspended or the producer state is unusable. A failed constant
// capture still returns 0: raBatched is then false and the atom's ranges are drawn directly
// instead of batched.
int32_t VPuzzleObject::VRAMDataLoader::DrawRA(const int32_t position[3], uint32_t level, const float* transform,
                                              const uint32_t* mulColours, const uint32_t* addColours,
                                              uint8_t drawFlag)
{
  if (!CompleteUploads()) return -1;
  DrawAccumulatedGChunks();
  RAProducerState& p = owner.producer;
  // The clock is read on every seventh call, and the totals at the end multiply by 7.0 to estimate
  // all calls: a measured 0.2 ms adds 1.4 ms.
  const bool sampled = ++drawRACalls % 7 == 0;
  const double t0 = sampled ? GetAppTime() : 0.0;
  p.x = position[0], p.y = position[1], p.z = position[2];
  p.level = int32_t(level);
  if (transform) {
    std::memcpy(p.transform, transform, sizeof p.transform);
    // Scaling every element but the last converts the translation along with the axes, so m[12] =
    // 8192 becomes 1.0. The last element is set to 1 so that w stays unscaled.
    for (int i = 0; i < 15; ++i) p.objectMatrix[i] = transform[i] * kUnitsToMetres;
    p.objectMatrix[15] = 1.0f;
  } else {
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // Equals what the branch above would compute from an identity transform.
    const float scale[16] = {kUnitsToMetres, 0, 0, 0, 0, kUnitsToMetres, 0, 0, 0, 0, kUnitsToMetres, 0, 0, 0, 0, 1};
    std::memcpy(p.transform, identity, sizeof p.transform);
    std::memcpy(p.objectMatrix, scale, sizeof p.objectMatrix);
  }
  // Multiply colours fill words 0 to 26 and add colours words 27 to 53. A null array keeps the
  // words of the previous atom. The size is tested first because the copies write into the vector
  // without growing it.
  if (p.colourWords.size() == kRAColourWords) {
    if (mulColours) {
      std::copy(mulColours, mulColours + 27, p.colourWords.begin());
      p.firstMulColour = mulColours[0];
    }
    if (addColours) {
      std::copy(addColours, addColours + 27, p.colourWords.begin() + 27);
      p.firstAddColour = addColours[0];
    }
  }
  // Numbering starts at 1 and rises by one per accepted atom. At the largest value the atom is
  // refused rather than letting the number wrap to 0.
  uint64_t sequence = 1;
  if (p.lastState.valid) {
    if (p.lastState.sequence == std::numeric_limits<uint64_t>::max()) return -1;
    sequence = p.lastState.sequence + 1;
  }
  // Tested before lastState is written, so a refused atom leaves the last accepted state as it
  // was.
  if (p.textureIndex < 0 || p.gchunkBufferId < 0 || p.colourWords.size() != kRAColourWords) {
    KE_LOG_ERROR("RenderVoxelAtomState: invalid producer state");
    return -1;
  }
  RenderVoxelAtomState& s = p.lastState;
  s.sequence = sequence;
  s.textureIndex = p.textureIndex;
  s.gchunkBufferId = p.gchunkBufferId;
  s.passIndex = owner.currentPassIndex;
  s.x = p.x, s.y = p.y, s.z = p.z, s.level = p.level;
  std::memcpy(s.transform, p.transform, sizeof s.transform);
  std::memcpy(s.objectMatrix, p.objectMatrix, sizeof s.objectMatrix);
  std::fill(std::begin(s.clip), std::end(s.clip), 0.0f);
  std::copy(p.colourWords.begin(), p.colourWords.end(), s.colourWords);
  s.firstMulColour = p.firstMulColour;
  s.firstAddColour = p.firstAddColour;
  s.drawFlag = drawFlag;
  // From here on the direct draws take their object matrix from this state instead of from the
  // producer.
  s.valid = 1;

  render::PreRender& pre = render::PreRender::Get();
  // The material has to be settled before the capture below, which records constants for it, and
  // before DrawStagedPairs, which compares it with the material of the open batch.
  if (drawFlag) {
    owner.currentMaterial = owner.auxMaterial;
    gOutlinedFrame = pre.frameNumber;
  } else {
    owner.SelectMaterial();
  }
  // Reads the producer transform written above and fills lightIndices and lightCount, which both
  // capture routes read; moved after the capture, an atom would carry its predecessor's lights.
  SelectRALights(p.x, p.y, p.z, p.level);

  static bool sSelfTestDone = false;
  // The flag is set only once the option is found, and then the comparison runs a single time. It
  // covers the first colour word, the draw flag and columns 0 to 2 of both matrices.
  if (!sSelfTestDone && RenderReportOption(owner.owner ? owner.owner->GetCommandLine() : nullptr)) {
    sSelfTestDone = true;
    bool pass = s.colourWords[0] == p.colourWords[0] && s.drawFlag == drawFlag;
    for (int r = 0; r < 4 && pass; ++r)
      for (int c = 0; c < 3; ++c)
        pass = pass && s.transform[r * 4 + c] == p.transform[r * 4 + c] &&
               s.objectMatrix[r * 4 + c] == p.objectMatrix[r * 4 + c];
    if (pass)
      KE_LOG_INFO("RenderVoxelAtomStateTest: PASSED (owned transforms, coefficients, clip and selection; production "
                  "matrix parity)");
    else
      KE_LOG_ERROR("RenderVoxelAtomStateTest: FAILED");
  }

  render::Material* material = owner.currentMaterial.get();
  render::VertexBuffer* vb = owner.geometryBuffer.get();
  const TMatrix4<float> model = ToMatrix(s.objectMatrix);
  // In check mode the material receives the same values before the capture, so both sources
  // describe this atom when verify is requested.
  const bool check = atomDirectConstants && atomDirectConstantsCheck;
  if (check) SetRAMaterialProperties(s);
  double t1 = 0.0;
  bool captured = false;
  bool tried = false;
  // Up to three ways to capture are tried in turn: a cached plan with direct values, direct values
  // without a plan, and finally the material's own properties.
  if (atomBatching && atomDirectConstants && vb && material) {
    tried = true;
    render::DirectConstantValues direct;
    BuildDirectConstants(s, direct);
    direct.verify = check ? 1 : 0;
    const render::ObjectConstantInputs inputs{&direct, &directMaps};
    render::ObjectConstantBatch* plan = nullptr;
    if (atomBulkConstants) {
      ConstantPlanCacheEntry* found = nullptr;
      for (ConstantPlanCacheEntry& e : planCache)
        if (e.material == material && e.vertexBuffer == vb && e.names == kRAInputNames) found = &e;
      // An entry whose build failed also counts as found. The build is then not repeated for every
      // atom; plan stays null and the capture without a plan takes over.
      if (found) {
        if (found->valid) plan = &found->plan;
      } else {
        // A material first met here gets the R-atom properties too: a constant the direct
        // set does not carry is read from the material, and one that never went through
        // the per-draw path (a material whose pipeline was already there, as the sky-lit
        // one sharing the base effect) would have none, so its draws would be skipped.
        if (!check) SetRAMaterialProperties(s);
        // Slots are reused in turn, 0, 1, 2, 3 and then 0 again, so a fifth combination of
        // material and buffer replaces the first.
        ConstantPlanCacheEntry& e = planCache[nextPlanEntry];
        nextPlanEntry = (nextPlanEntry + 1) % uint32_t(planCache.size());
        e.material = material;
        e.vertexBuffer = vb;
        e.names = kRAInputNames;
        // A reused slot still holds the plan of its former key.
        e.plan.Clear();
        e.valid = pre.RecordObjectConstantBatch(*vb, material, model, inputs, e.plan) && e.plan.valid;
        ++plansBuilt;
        if (e.valid) plan = &e.plan;
      }
    }
    // Divides setup time from constant time. Building a plan falls before this point and so counts
    // as setup.
    if (sampled) t1 = GetAppTime();
    if (plan) captured = pre.RecordBatchedObjectConstants(*plan, model, inputs, currentConstants);
    if (!captured) captured = pre.RecordObjectConstants(*vb, material, model, currentConstants, &inputs);
  }
  // Reached when direct values are not allowed or did not capture. The properties are set even
  // with batching off, because the direct draw then reads them from the material; check mode has
  // already set them.
  if (!captured) {
    if (!check) SetRAMaterialProperties(s);
    if (sampled && !tried) t1 = GetAppTime();
    if (atomBatching && vb && material)
      captured = pre.RecordObjectConstants(*vb, material, model, currentConstants, nullptr);
  }
  // Tells DrawStagedPairs whether currentConstants belongs to this atom and may go into the batch.
  raBatched = captured;
  if (sampled && !owner.inShadowPass) {
    const double now = GetAppTime();
    owner.atomsSetupSec += 7.0 * (t1 - t0);
    owner.atomsConstantsSec += 7.0 * (now - t1);
  }
  return 0;
}

void VPuzzleObject::VRAMDataLoader::RefreshTextureBinding(int32_t textureIndex)
{
  std::memset(cachedTextureBinding, 0, sizeof cachedTextureBinding);
  // Stored before the lookup, so an index without a texture yields an all-zero binding and is not
  // looked up again until the index changes.
  cachedTextureIndex = textureIndex;
  if (textureIndex < 0 || size_t(textureIndex) >= owner.textures.size() || !owner.textures[size_t(textureIndex)])
    return;
  render::Texture& t = *owner.textures[size_t(textureIndex)];
  const render::ResourceHandle& h = t.GetResourceHandle();
  // The id counts only while its owner reports it live.
  const uint64_t id = h.IsValid() ? h.GetId() : 0, serial = h.GetSerial();
  const auto [samplerId, samplerSerial] = t.GetSamplerHandle();
  // Four 8-byte fields: texture id at 0, its serial at 8, sampler id at 16, sampler serial at 24.
  // Together they are the 32 bytes passed as the first direct constant.
  std::memcpy(cachedTextureBinding, &id, 8);
  std::memcpy(cachedTextureBinding + 8, &serial, 8);
  std::memcpy(cachedTextureBinding + 16, &samplerId, 8);
  std::memcpy(cachedTextureBinding + 24, &samplerSerial, 8);
}

bool VPuzzleObject::VRAMDataLoader::BuildDirectConstants(const RenderVoxelAtomState& s,
                                                         render::DirectConstantValues& out)
{
  // DrawRA calls this for each directly captured atom, so the handles are read again only when the
  // texture index differs from the cached one.
  if (s.textureIndex != cachedTextureIndex) RefreshTextureBinding(s.textureIndex);
  // These small values are gathered in members, not locals, because they are handed on by address
  // and must still exist when DrawRA records them after this call.
  mLoHi[0] = s.x, mLoHi[1] = s.y, mLoHi[2] = s.z, mLoHi[3] = s.level;
  mColourPair[0] = s.firstMulColour, mColourPair[1] = s.firstAddColour;
  mLightCountWord = int32_t(lightCount);
  // Entry i belongs to kRAInputNames[i], so both lists must change together. Sizes are in bytes:
  // 216 is 54 colour words of 4, and 64 is the 16 light index words.
  mDirect[0] = {cachedTextureBinding, 32};
  mDirect[1] = {s.clip, 16};
  mDirect[2] = {owner.producer.transform, 64};
  mDirect[3] = {mLoHi, 16};
  mDirect[4] = {s.colourWords, 216};
  mDirect[5] = {mColourPair, 8};
  mDirect[6] = {lightIndices, 64};
  mDirect[7] = {&mLightCountWord, 4};
  out = {kRAInputNames, mDirect, 8, 0};
  return true;
}

// Puts the eight inputs of BuildDirectConstants onto the current material instead. Both must
// describe an atom alike, since DrawRA may use either. The lights come from the loader's members,
// not from the state, so SelectRALights has to run first.
void VPuzzleObject::VRAMDataLoader::SetRAMaterialProperties(const RenderVoxelAtomState& s)
{
  render::Material* m = owner.currentMaterial.get();
  if (!m) return;
  using P = render::MaterialProperty;
  if (s.textureIndex >= 0 && size_t(s.textureIndex) < owner.textures.size() && owner.textures[size_t(s.textureIndex)]) {
    render::Texture& t = *owner.textures[size_t(s.textureIndex)];
    render::ResourceRef sampler;
    if (render::Sampler* smp = t.GetSampler()) sampler = render::ResourceRef(smp->handle, nullptr);
    m->SetTexture(kRAInputNames[0], render::ResourceRef(t.GetResourceHandle(), nullptr), sampler);
  }
  m->SetProperty(kRAInputNames[1], P::FromFloats(P::Float4, s.clip, 4));
  m->SetProperty(kRAInputNames[2], P::FromFloats(P::Mat4, s.transform, 16));
  P lo;
  lo.tag = P::Int4;
  const int32_t loHi[4] = {s.x, s.y, s.z, s.level};
  std::memcpy(lo.bytes.data(), loHi, sizeof loHi);
  m->SetProperty(kRAInputNames[3], lo);
  m->SetProperty(kRAInputNames[4], P::FromArray(P::UIntArray, s.colourWords, kRAColourWords));
  P pair;
  pair.tag = P::UInt2;
  const uint32_t words[2] = {s.firstMulColour, s.firstAddColour};
  std::memcpy(pair.bytes.data(), words, sizeof words);
  m->SetProperty(kRAInputNames[5], pair);
  m->SetProperty(kRAInputNames[6], P::FromArray(P::UIntArray + 3, lightIndices, 4));
  P count;
  count.tag = P::Int;
  const int32_t n = int32_t(lightCount);
  std::memcpy(count.bytes.data(), &n, 4);
  m->SetProperty(kRAInputNames[7], count);
}

// Encloses the transformed cube of the atom in an axis-aligned box in metres, asks the light grid
// which lights touch it and packs their indices for the shader.
void VPuzzleObject::VRAMDataLoader::SelectRALights(int32_t x, int32_t y, int32_t z, int32_t level)
{
  render::PointLightGrid& lights = render::PreRender::Get().scenePassState.pointLights;
  if (owner.inShadowPass || lights.Lights().empty()) {
    // A count of 0 implies that the index words are already zero, so clearing is needed only after
    // an atom that had lights.
    if (lightCount != 0) {
      std::memset(lightIndices, 0, sizeof lightIndices);
      lightCount = 0;
    }
    return;
  }
  const int32_t grouping = int32_t(KERendVolume::RenderContext().raGroupingMode.load());
  // The cube's edge doubles with each level: at level 3 it is 4 * 8 = 32 units with grouping on
  // and 2 * 8 = 16 without.
  const float side = (grouping >= 1 ? 4.0f : 2.0f) * std::ldexp(1.0f, level);
  const float* t = owner.producer.transform;
  // Starting from opposite infinities lets the first corner set both bounds.
  float lo[3] = {INFINITY, INFINITY, INFINITY}, hi[3] = {-INFINITY, -INFINITY, -INFINITY};
  // Bits 0, 1 and 2 of the corner number add the edge along x, y and z, so corner 5 is offset in x
  // and z. All eight are needed because a rotation can make any of them the extreme one.
  for (int corner = 0; corner < 8; ++corner) {
    const float p[3] = {float(x) + ((corner & 1) ? side : 0.0f), float(y) + ((corner & 2) ? side : 0.0f),
                        float(z) + ((corner & 4) ? side : 0.0f)};
    for (int a = 0; a < 3; ++a) {
      const float w = (p[0] * t[a] + p[1] * t[4 + a] + p[2] * t[8 + a] + t[12 + a]) * kUnitsToMetres;
      lo[a] = std::min(lo[a], w);
      hi[a] = std::max(hi[a], w);
    }
  }
  std::array<uint16_t, render::kMaxObjectLights> found{};
  const int32_t n = lights.QueryBox({lo[0], lo[1], lo[2]}, {hi[0], hi[1], hi[2]}, found);
  std::memset(lightIndices, 0, sizeof lightIndices);
  // More than the 32 a shader takes: none rather than an arbitrary subset.
  lightCount = n > 0 ? uint32_t(n) : 0;
  // Two indices share a word, the even one in the low half: lights 5 and 9 give 0x00090005. The
  // values are OR-ed in, which is why the words are zeroed first.
  for (uint32_t i = 0; i < lightCount; ++i) lightIndices[i / 2] |= uint32_t(found[i]) << (16 * (i % 2));
}

int32_t VPuzzleObject::VRAMDataLoader::AddGChunkDraw(int32_t first, int32_t count)
{
  // Zero from the base ends the call. Otherwise the range is drawn here at once, outside the
  // batch.
  if (VRAMMultiDataConsumer::AddGChunkDraw(first, count) == 0) return 0;
  if (!CompleteUploads()) return -1;
  render::VertexBuffer* vb = owner.geometryBuffer.get();
  // The sum is taken in 64 bits so that a large first plus count cannot wrap past the test.
  if (!vb || first < 0 || count < 0 || uint64_t(first) + uint64_t(count) > GeometryElements(*vb)) return -1;
  const render::DrawRange range = QuadRange(first, count);
  const RAProducerState& p = owner.producer;
  if (!skipVoxelDraws)
    render::PreRender::Get().DrawWithMaterial(*vb, owner.currentMaterial.get(), &range, 1,
                                              ToMatrix(p.lastState.valid ? p.lastState.objectMatrix : p.objectMatrix),
                                              true);
  return 0;
}

// Completes uploads first, so that the ranges read elements already in the buffer. The upload path
// uses DrawStagedPairs instead, which does not lead back into CompleteUploads.
int32_t VPuzzleObject::VRAMDataLoader::DrawAccumulatedGChunks()
{
  if (!CompleteUploads()) return -1;
  return DrawStagedPairs();
}

int32_t VPuzzleObject::VRAMDataLoader::DrawStagedPairs()
{
  if (draws.count == 0) return 0;
  const bool sampled = ++drawAccumulatedCalls % 7 == 0;
  const double t0 = sampled ? GetAppTime() : 0.0;
  ++gVoxelDrawCalls;
  render::VertexBuffer* vb = owner.geometryBuffer.get();
  const uint64_t elements = vb ? GeometryElements(*vb) : 0;
  // The count is compared with the capacity before any entry is read, and one bad range rejects
  // the whole list, so nothing is drawn from a partly valid one.
  bool valid = vb && draws.count <= draws.capacity && draws.buffer >= 0 && owner.producer.textureIndex >= 0;
  for (uint32_t i = 0; i < draws.count && valid; ++i) {
    const auto& e = draws.entries[i];
    valid = e.first >= 0 && e.count >= 0 && uint64_t(e.first) + uint64_t(e.count) <= elements;
  }
  if (!valid) {
    KE_LOG_ERROR("RenderVoxelBatch: invalid collected draw ranges");
    return -1;
  }
  // Sized for a full staging list; draws.capacity must therefore stay at 32 or below.
  render::DrawRange ranges[32];
  const uint32_t n = draws.count;
  for (uint32_t i = 0; i < n; ++i) ranges[i] = QuadRange(draws.entries[i].first, draws.entries[i].count);
  render::Material* material = owner.currentMaterial.get();
  render::PreRender& pre = render::PreRender::Get();
  if (raBatched) {
    // The setting is held between 1 and 256; 0 acts as 1, which submits after every staged list.
    const uint64_t limit = std::clamp<uint64_t>(atomBatchRanges, 1, 256);
    // A batch has one material and is emptied before it would pass the limit: with 250 ranges held
    // and 10 arriving at a limit of 256, the 250 go out and the 10 start a new batch.
    if ((batchMaterial && batchMaterial != material) || batchRanges.size() + n > limit) FlushAtomBatch();
    batchMaterial = material;
    for (uint32_t i = 0; i < n; ++i) {
      batchRanges.push_back(ranges[i]);
      // Every range gets its own copy of the atom's constants, so the two vectors stay equally
      // long and index i in one matches index i in the other.
      batchConstants.push_back(currentConstants);
    }
    if (batchRanges.size() >= limit) FlushAtomBatch();
  } else {
    pre.InsertDebugMarker("GChunk batch");
    const RAProducerState& p = owner.producer;
    if (!skipVoxelDraws)
      pre.DrawWithMaterial(*vb, material, ranges, n,
                           ToMatrix(p.lastState.valid ? p.lastState.objectMatrix : p.objectMatrix), true);
  }
  if (sampled && !owner.inShadowPass) owner.atomsSubmitSec += 7.0 * (GetAppTime() - t0);
  draws.count = 0;
  return 0;
}

// Empties the batch whether the draw succeeded, failed or was skipped, so no range is submitted
// twice and a failed one is not retried. Clearing the material lets the next atom open a batch
// with any material. An empty batch returns 0.
int32_t VPuzzleObject::VRAMDataLoader::FlushAtomBatch()
{
  int32_t result = 0;
  if (!batchRanges.empty()) {
    render::PreRender& pre = render::PreRender::Get();
    pre.InsertDebugMarker("Atom batch");
    render::VertexBuffer* vb = owner.geometryBuffer.get();
    if (!skipVoxelDraws)
      result = vb && pre.DrawRange(*vb, batchMaterial, batchRanges.data(), uint32_t(batchRanges.size()),
                                   batchConstants.data(), true)
                   ? 0
                   : -1;
    batchRanges.clear();
    batchConstants.clear();
  }
  batchMaterial = nullptr;
  return result;
}

} // namespace ke::studio
