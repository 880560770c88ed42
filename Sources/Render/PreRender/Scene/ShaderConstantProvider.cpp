/*
 * Answers shader constant queries by name, writing the value's bytes to the caller's destination.
 * A name is first looked up in a static table of handlers, which read the captured frame input,
 * the model matrix or the scene; a name without a handler goes to the material. Queries fail until
 * SetLocalToWorldMatrix has captured a valid frame input. ResolveHandlers does the name lookups
 * once per pipeline layout and caches the result, and GetConstantVersion gives keys that change
 * when values of a given update frequency may have changed.
 */
#include "Render/PreRender/Scene/ShaderConstantProvider.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/PointLights.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Sampler.h"
#include "Render/PreRender/Resources/Textures/LightProbeTexture.h"
#include "Render/PreRender/Resources/Textures/SkyboxTexture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureArray.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ke::render {
namespace {

using Mat4 = TMatrix4<float>;
using View = studio::ViewRecord;
using P = ShaderConstantProvider;

constexpr uint32_t kMat4Bytes = 64;
constexpr uint32_t kVec4Bytes = 16;
// 65536 bytes are 4096 elements of 16 bytes, the unit HuNormalArr counts in.
constexpr uint32_t kHuNormalBytes = 65536;

constexpr const char* kHuNormalArrayAsset = "0221e5e1c95e0515ba3f7de19a5b8d46";

// Copies without a bound of its own, so array handlers have to clamp their counts first. The
// destination may have any alignment.
void Put(void* dst, const void* src, size_t bytes) { std::memcpy(dst, src, bytes); }
void PutFloat(void* dst, float v) { Put(dst, &v, 4); }
// Writes 12 bytes; in a 16-byte slot the last four keep what they held.
void PutVec3(void* dst, const TVector3<float>& v)
{
  const float f[3] = {v.x, v.y, v.z};
  Put(dst, f, 12);
}
void PutVec4(void* dst, const TVector4<float>& v)
{
  const float f[4] = {v.x, v.y, v.z, v.w};
  Put(dst, f, 16);
}
// Copies the matrix object as it lies in memory, so it depends on Mat4 being 64 bytes of floats.
void PutMat4(void* dst, const Mat4& m) { Put(dst, &m, kMat4Bytes); }
uint8_t* Bytes(void* dst) { return static_cast<uint8_t*>(dst); }

// The translation sits in the fourth row, the layout for row vectors multiplied from the left.
TVector3<float> Translation(const Mat4& m) { return {m.row[3].x, m.row[3].y, m.row[3].z}; }
TVector3<float> Normalised(const TVector3<float>& v) { return v.GetNormalized(); }

// The reads of the scene source the handlers share; a provider without one reads nothing.
ShaderConstantScene* Scene(const P& p) { return p.GetScene(); }

// A per-view matrix: min(arraySize, viewCount) elements, element i from views[i].
template <Mat4 View::*Member>
void PerView(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  const RenderFrameInput& in = p.GetFrameInput();
  // A size mismatch is logged but not refused. With arraySize 4 and two views, 128 bytes are
  // written and the other 128 keep their contents.
  if (arraySize > in.viewCount) KE_LOG_ERROR("ShaderConstantProvider::GetShaderConstant: arraySize > viewCount");
  const uint64_t n = std::min<uint64_t>(arraySize, in.viewCount);
  for (uint64_t i = 0; i < n; ++i) PutMat4(Bytes(dst) + i * kMat4Bytes, in.views[i].*Member);
}

// The member pointer is a template argument, so each instance has the plain signature the table
// stores. One matrix is written whatever the array size.
template <Mat4 View::*Member>
void CurrentViewMatrix(const P& p, uint32_t, uint8_t*, void* dst)
{
  PutMat4(dst, p.CurrentView().*Member);
}

// model x the view's matrix, for the current view or per view.
template <Mat4 View::*Member>
void ModelTimesCurrent(const P& p, uint32_t, uint8_t*, void* dst)
{
  // With row vectors the left factor applies first: model to world, then the view's matrix.
  PutMat4(dst, p.GetModel() * (p.CurrentView().*Member));
}
template <Mat4 View::*Member>
void ModelTimesPerView(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  const RenderFrameInput& in = p.GetFrameInput();
  if (arraySize > in.viewCount) KE_LOG_ERROR("ShaderConstantProvider::GetShaderConstant: arraySize > viewCount");
  const uint64_t n = std::min<uint64_t>(arraySize, in.viewCount);
  for (uint64_t i = 0; i < n; ++i) PutMat4(Bytes(dst) + i * kMat4Bytes, p.GetModel() * (in.views[i].*Member));
}

template <float SceneUniformBlock::*Member>
void SceneFloat(const P& p, uint32_t, uint8_t*, void* dst)
{
  PutFloat(dst, p.GetFrameInput().sceneUniforms.*Member);
}
template <TVector3<float> SceneUniformBlock::*Member>
void SceneVec3(const P& p, uint32_t, uint8_t*, void* dst)
{
  PutVec3(dst, p.GetFrameInput().sceneUniforms.*Member);
}
template <TVector4<float> SceneUniformBlock::*Member>
void SceneVec4(const P& p, uint32_t, uint8_t*, void* dst)
{
  PutVec4(dst, p.GetFrameInput().sceneUniforms.*Member);
}
template <Mat4 SceneUniformBlock::*Member>
void SceneMat4(const P& p, uint32_t, uint8_t*, void* dst)
{
  PutMat4(dst, p.GetFrameInput().sceneUniforms.*Member);
}

// Makes the query succeed without writing anything. Without such an entry the name would go on to
// the material lookup.
void Nothing(const P&, uint32_t, uint8_t*, void*) {}

// --- texture bindings

void PutSampler(void* dst, const std::array<uint64_t, 2>& sampler)
{
  // A texture binding is 32 bytes: texture id and serial in the first 16, the two sampler words in
  // the last 16.
  Put(Bytes(dst) + 16, sampler.data(), 16);
}

// The texture half of the first attachment with `bit`; false when there is none.
bool AttachmentTexture(const RenderTargetInfo* target, uint64_t bit, void* dst)
{
  if (!target) return false;
  for (const RenderTargetAttachmentInfo& a : target->attachmentInfos)
    if (a.attachmentBit == bit) {
      // A texture that is no longer alive gives id 0, and the attachment still counts as found.
      const uint64_t words[2] = {a.texture.IsValid() ? a.texture.GetId() : 0, a.texture.GetSerial()};
      Put(dst, words, 16);
      return true;
    }
  return false;
}

void ShadowMap(const P& p, uint32_t, uint8_t*, void* dst)
{
  // Without a scene or a depth attachment the texture half stays at the zeros QueryWithHandler
  // wrote, while the sampler half is filled in either case.
  if (ShaderConstantScene* scene = Scene(p))
    AttachmentTexture(scene->GetShadowMapTarget(), uint64_t(RTAttachmentFlags::Depth), dst);
  PutSampler(dst, p.ShadowSampler());
}

void PointShadowMap(const P& p, uint32_t, uint8_t*, void* dst)
{
  if (ShaderConstantScene* scene = Scene(p)) {
    const RenderTargetInfo* target = scene->GetPointShadowTarget();
    // The fallback applies when there is no point shadow target at all. A target without a depth
    // attachment does not fall back and leaves the texture half at zero.
    if (!target) target = scene->GetShadowMapTarget();
    AttachmentTexture(target, uint64_t(RTAttachmentFlags::Depth), dst);
  }
  PutSampler(dst, p.ShadowSampler());
}

template <BuiltinTextureSlot Slot>
void SceneTexture(const P& p, uint32_t, uint8_t*, void* dst)
{
  ShaderConstantScene* scene = Scene(p);
  TextureBindingValue value{};
  // Unlike the shadow maps, a slot without a texture leaves the sampler words unwritten as well.
  if (!scene || !scene->GetBuiltinTexture(Slot, value)) return;
  // Just the texture half of the scene's value is used; its sampler words are replaced by the
  // provider's own sampler.
  Put(dst, value.data(), 16);
  if constexpr (Slot == BuiltinTextureSlot::PrefilterMap)
    PutSampler(dst, p.PrefilterSampler());
  else
    PutSampler(dst, p.IblSampler());
}

// The binding function supplies texture and sampler words together, so the value is copied whole.
template <TextureBindingValue (P::*Binding)() const>
void AssetTexture(const P& p, uint32_t, uint8_t*, void* dst)
{
  const TextureBindingValue value = (p.*Binding)();
  Put(dst, value.data(), sizeof value);
}

// --- the hyperuniform normal array, loaded once per process

const std::vector<uint8_t>& HuNormalArray()
{
  // The static is filled on the first call and kept for the life of the process. If the asset
  // cannot be read at that moment, the zeros stay, with no later attempt.
  static const std::vector<uint8_t> array = [] {
    std::vector<uint8_t> bytes(kHuNormalBytes, 0);
    AssetLink link;
    link.mId = Guid::FromString(kHuNormalArrayAsset);
    Asset* asset = link.GetAsset();
    if (!asset) return bytes;
    if (!asset->mResource.HasValue()) asset->Load();
    // The value pointer may be read as a shared_ptr only when both the type and byRef 1 match, so
    // both are checked before the cast.
    const KEAny& resource = asset->mResource;
    if (!resource.HasValue() || resource.GetType() != BinDataResource::kType || resource.info->byRef != 1)
      return bytes;
    const auto* holder = static_cast<const std::shared_ptr<BinDataResource>*>(resource.ValuePtr());
    if (holder && *holder) {
      const std::vector<uint8_t>& data = (*holder)->mBytes;
      // A shorter asset leaves zeros at the end; a longer one is cut at 65536 bytes.
      std::memcpy(bytes.data(), data.data(), std::min<size_t>(data.size(), kHuNormalBytes));
    }
    return bytes;
  }();
  return array;
}

// --- demonstration lights

std::array<TVector3<float>, 4> DemonstrationLightPositions()
{
  // The time stays a double until the sine is taken: near 1.7 billion seconds a float moves in
  // steps of 128. The sine keeps s between -5 and 5, so the first light's x runs from -15 to -5.
  const double t = double(std::time(nullptr));
  const float s = float(5.0 * std::sin(5.0 * t));
  return {{{s - 10.0f, 10.0f, 10.0f}, {s + 10.0f, 10.0f, 10.0f}, {s - 10.0f, -10.0f, 10.0f}, {s + 10.0f, -10.0f, 10.0f}}};
}

void Lights(const P&, uint32_t arraySize, uint8_t*, void* dst)
{
  const auto positions = DemonstrationLightPositions();
  const uint32_t n = std::min<uint32_t>(arraySize, 4);
  for (uint32_t i = 0; i < n; ++i) {
    // Each light takes 32 bytes, colour at 0 and position at 16. Light 2 therefore starts at byte
    // 64 with its position at 80; the four bytes after each vector are not written.
    uint8_t* light = Bytes(dst) + i * 32;
    PutVec3(light, {300.0f, 300.0f, 300.0f});
    PutVec3(light + 16, positions[i]);
  }
}
// The same colour that Lights writes for the whole array, so the two have to be changed together.
void LightColor(const P&, uint32_t, uint8_t*, void* dst) { PutVec3(dst, {300.0f, 300.0f, 300.0f}); }
template <int I>
void LightPosition(const P&, uint32_t, uint8_t*, void* dst)
{
  PutVec3(dst, DemonstrationLightPositions()[I]);
}

template <int I>
void CubeFace(const P&, uint32_t, uint8_t*, void* dst)
{
  PutMat4(dst, SystemUniformCubeFaces()[I]);
}
void CubeFaces(const P&, uint32_t arraySize, uint8_t*, void* dst)
{
  const uint32_t n = std::min<uint32_t>(arraySize, 6);
  for (uint32_t i = 0; i < n; ++i) PutMat4(Bytes(dst) + i * kMat4Bytes, SystemUniformCubeFaces()[i]);
}

// --- frustum points and vectors in the camera's own space

FrustumGeometry ViewGeometry(const View& view) { return view.frustum.BuildGeometry(Mat4()); }

// Points get a fourth component of 0, just as vectors do, so a 4x4 multiplication in a shader
// would not apply a translation to them.
void PutPoints(void* dst, const FrustumGeometry& g, uint32_t count)
{
  for (uint32_t i = 0; i < count; ++i) PutVec4(Bytes(dst) + i * kVec4Bytes, {g.points[i], 0.0f});
}
void PutVectors(void* dst, const FrustumGeometry& g, uint32_t count)
{
  for (uint32_t i = 0; i < count; ++i) PutVec4(Bytes(dst) + i * kVec4Bytes, {g.vectors[i], 0.0f});
}

void FrustumPoints(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  // A wrong size is logged and then clamped: 4 gives the first four points, 20 gives ten and
  // leaves the rest unwritten.
  if (arraySize != 10) KE_LOG_ERROR("ShaderConstantProvider::GetShaderConstant: arraySize == points.size()");
  PutPoints(dst, ViewGeometry(p.CurrentView()), std::min<uint32_t>(arraySize, 10));
}
void FrustumPointsPerView(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  const RenderFrameInput& in = p.GetFrameInput();
  // Each view takes ten elements. An array of 15 is logged and receives ten points of view 0, then
  // five of view 1 from byte 160.
  if (arraySize != in.viewCount * 10)
    KE_LOG_ERROR("ShaderConstantProvider::GetShaderConstant: arraySize != viewCount * 10");
  // Views 0 and 1 always, as far as the array reaches.
  for (uint32_t v = 0; v < 2 && v * 10 < arraySize; ++v)
    PutPoints(Bytes(dst) + v * 10 * kVec4Bytes, ViewGeometry(in.views[v]), std::min<uint32_t>(arraySize - v * 10, 10));
}
void FrustumVectors(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  if (arraySize != 12) KE_LOG_ERROR("ShaderConstantProvider::GetShaderConstant: arraySize == vectors.size()");
  PutVectors(dst, ViewGeometry(p.CurrentView()), std::min<uint32_t>(arraySize, 12));
}
void FrustumVectorsPerView(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  const RenderFrameInput& in = p.GetFrameInput();
  if (arraySize != in.viewCount * 12)
    KE_LOG_ERROR("ShaderConstantProvider::GetShaderConstant: arraySize != viewCount * 12");
  // The same split with twelve vectors per view, so view 1 starts at byte 192.
  for (uint32_t v = 0; v < 2 && v * 12 < arraySize; ++v)
    PutVectors(Bytes(dst) + v * 12 * kVec4Bytes, ViewGeometry(in.views[v]),
               std::min<uint32_t>(arraySize - v * 12, 12));
}

// --- the rest of the table

void HuNormalArr(const P&, uint32_t arraySize, uint8_t*, void* dst)
{
  // The count is widened before the multiplication, because in 32 bits a count of 2^28 times 16
  // would wrap to 0 and get past the clamp.
  Put(dst, HuNormalArray().data(), std::min<uint64_t>(uint64_t(arraySize) * kVec4Bytes, kHuNormalBytes));
}

void MaterialArr(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  ShaderConstantScene* scene = Scene(p);
  // Without a scene the span is empty, so the mismatch is logged and nothing is copied. A full
  // table of 128 entries is 1024 bytes, eight per entry.
  const auto entries = scene ? scene->GetVoxelMaterialEntries() : std::span<const std::array<uint32_t, 2>>{};
  if (entries.size() != 128) KE_LOG_ERROR("ShaderConstantProvider::GetShaderConstant: pbr materials size mismatch");
  Put(dst, entries.data(), std::min<size_t>(entries.size(), arraySize) * 8);
}

void CamMidposEyepos(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  // Reads view 0 rather than the current view; a capture has at least one view. Since w is scaled
  // too, the homogeneous point stays the same: (1, 2, 3, 1) becomes (8192, 16384, 24576, 8192).
  // Both elements receive this one value.
  const TVector4<float>& r = p.GetFrameInput().views[0].eye.row[3];
  const TVector4<float> v{r.x * 8192.0f, r.y * 8192.0f, r.z * 8192.0f, r.w * 8192.0f};
  for (uint32_t i = 0; i < std::min<uint32_t>(arraySize, 2); ++i) PutVec4(Bytes(dst) + i * kVec4Bytes, v);
}

void DeltaTime(const P& p, uint32_t, uint8_t*, void* dst) { PutFloat(dst, float(p.GetFrameInput().deltaTime)); }
void TotalTime(const P& p, uint32_t, uint8_t*, void* dst) { PutFloat(dst, float(p.GetFrameInput().totalTime)); }
void SinTotalTime(const P& p, uint32_t, uint8_t*, void* dst)
{
  // The time is narrowed to float first, so this is the sine of exactly the value h_totalTime
  // gives.
  PutFloat(dst, std::sin(float(p.GetFrameInput().totalTime)));
}

void LightMatrix(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  const RenderFrameInput& in = p.GetFrameInput();
  // The smaller count wins without a log message; elements past the captured light matrices are
  // left as they were.
  const uint64_t n = std::min<uint64_t>(in.lightMatrixCount, arraySize);
  for (uint64_t i = 0; i < n; ++i) PutMat4(Bytes(dst) + i * kMat4Bytes, in.lightMatrices[i]);
}
void LightDir(const P& p, uint32_t, uint8_t*, void* dst) { PutVec3(dst, Normalised(p.GetFrameInput().lightDirection)); }
void LightDirDc(const P& p, uint32_t, uint8_t*, void* dst)
{
  ShaderConstantScene* scene = Scene(p);
  // While shadow views are active the direction is a zero vector, which spares the model inverse.
  if (scene && scene->AreShadowViewsActive()) {
    PutVec3(dst, {0.0f, 0.0f, 0.0f});
    return;
  }
  // Multiplying by the inverse model's 3x3 part brings the direction into the model's space.
  // Normalising comes last because a scaled model changes the length.
  PutVec3(dst, Normalised(p.GetFrameInput().lightDirection * TMatrix3<float>(p.GetModelInverse())));
}
void PointShadowMatrix(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  // Cleared first, so elements without a matrix read as zero instead of holding earlier contents,
  // also when there is no scene.
  std::memset(dst, 0, size_t(arraySize) * kMat4Bytes);
  ShaderConstantScene* scene = Scene(p);
  if (!scene) return;
  const auto m = scene->GetPointShadowMatrices();
  Put(dst, m.data(), std::min<size_t>(m.size(), arraySize) * kMat4Bytes);
}
void PointShadowOrigin(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  std::memset(dst, 0, size_t(arraySize) * kVec4Bytes);
  ShaderConstantScene* scene = Scene(p);
  if (!scene) return;
  const auto o = scene->GetPointShadowOrigins();
  for (size_t i = 0; i < std::min<size_t>(o.size(), arraySize); ++i) PutVec4(Bytes(dst) + i * kVec4Bytes, o[i]);
}
void LightPos(const P& p, uint32_t, uint8_t*, void* dst) { PutVec3(dst, p.GetFrameInput().lightPosition); }
void Intervals(const P& p, uint32_t, uint8_t*, void* dst) { PutVec4(dst, p.GetFrameInput().cascadeIntervals); }
// A fixed value, independent of the view; h_nearFarPlanes gives the current frustum's own planes.
void FarPlane(const P&, uint32_t, uint8_t*, void* dst) { PutFloat(dst, 1000.0f); }
void UserScale(const P& p, uint32_t, uint8_t*, void* dst) { PutFloat(dst, p.GetFrameInput().userScale); }
void Model(const P& p, uint32_t, uint8_t*, void* dst) { PutMat4(dst, p.GetModel()); }

void NormalMatrix(const P& p, uint32_t, uint8_t*, void* dst)
{
  // The inverse of the model's 3x3 part is placed index for index, without a transpose, in an
  // otherwise identity matrix. With points as row vectors, multiplying it by a normal as a column
  // gives the inverse-transpose result. A scale of 2 along x becomes 0.5 here.
  const TMatrix3<float> inv = TMatrix3<float>(p.GetModel()).GetInverted();
  const Mat4 m(inv(0, 0), inv(0, 1), inv(0, 2), 0.0f, inv(1, 0), inv(1, 1), inv(1, 2), 0.0f, inv(2, 0), inv(2, 1),
               inv(2, 2), 0.0f, 0.0f, 0.0f, 0.0f, 1.0f);
  PutMat4(dst, m);
}
void DistanceToUpp(const P& p, uint32_t, uint8_t*, void* dst) { PutFloat(dst, p.CurrentView().distance * 1.0f); }
void ViewportSize(const P& p, uint32_t, uint8_t*, void* dst)
{
  const float v[2] = {float(p.CurrentView().viewportWidth), float(p.CurrentView().viewportHeight)};
  Put(dst, v, 8);
}
void NearFarPlanes(const P& p, uint32_t, uint8_t*, void* dst)
{
  const float v[2] = {p.CurrentView().frustum.GetNearPlane(), p.CurrentView().frustum.GetFarPlane()};
  Put(dst, v, 8);
}
void ProjOrtho(const P& p, uint32_t, uint8_t*, void* dst)
{
  // Maps pixels with the origin at the top left to clip space: (0, 0) goes to (-1, 1) and (w, h)
  // to (1, -1). At 1920 x 1080 the pixel (960, 540) lands on (0, 0). The negative y scale turns
  // the downward axis round.
  const float w = float(p.CurrentView().viewportWidth);
  const float h = float(p.CurrentView().viewportHeight);
  const Mat4 m(2.0f / w, 0.0f, 0.0f, 0.0f, 0.0f, -2.0f / h, 0.0f, 0.0f, 0.0f, 0.0f, -1.0f, 0.0f, -1.0f, 1.0f, -0.0f,
               1.0f);
  PutMat4(dst, m);
}
void Ui(const P&, uint32_t, uint8_t*, void* dst) { PutMat4(dst, Mat4()); }
void CameraPos(const P& p, uint32_t, uint8_t*, void* dst) { PutVec3(dst, Translation(p.CurrentView().eye)); }
void EyeMiddle(const P& p, uint32_t, uint8_t*, void* dst)
{
  const RenderFrameInput& in = p.GetFrameInput();
  TVector3<float> sum{0.0f};
  for (uint64_t i = 0; i < in.viewCount; ++i) sum = sum + Translation(in.views[i].eye);
  // Averages the eye positions; with no views the zero sum is returned as it is, which avoids
  // dividing by 0.
  PutVec3(dst, in.viewCount ? sum * (1.0f / float(in.viewCount)) : sum);
}
// The query itself still returns true. The flag is the sole sign of refusal, and both the
// PipelineConstant overload and QueryResolvedEntry turn it into a failure.
void Reject(const P&, uint32_t, uint8_t* reject, void*) { *reject = 1; }

void PointLightTable(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  ShaderConstantScene* scene = Scene(p);
  const PointLightGrid* grid = scene ? scene->GetPointLightGrid() : nullptr;
  // Without a grid the table keeps its old bytes; h_pointLightCount is 0 in that case.
  if (!grid) return;
  const auto& records = grid->Records();
  // One record spans two array elements, so an array of 64 takes at most 32 records and an odd
  // last element is not used.
  Put(dst, records.data(), std::min<size_t>(records.size(), arraySize / 2) * sizeof(PointLightRecord));
}
void PointLightCount(const P& p, uint32_t, uint8_t*, void* dst)
{
  ShaderConstantScene* scene = Scene(p);
  const PointLightGrid* grid = scene ? scene->GetPointLightGrid() : nullptr;
  const int32_t count = grid ? int32_t(grid->Lights().size()) : 0;
  Put(dst, &count, 4);
}
void PointLightGridParams(const P& p, uint32_t, uint8_t*, void* dst)
{
  ShaderConstantScene* scene = Scene(p);
  const PointLightGrid* grid = scene ? scene->GetPointLightGrid() : nullptr;
  if (grid) Put(dst, grid->Grid().header.data(), 16);
  else std::memset(dst, 0, 16);
}
void PointLightBuckets(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  // Buckets are zeroed before the copy, so without a grid, or past the end of its table, they read
  // as zero.
  std::memset(dst, 0, size_t(arraySize) * 16);
  ShaderConstantScene* scene = Scene(p);
  const PointLightGrid* grid = scene ? scene->GetPointLightGrid() : nullptr;
  if (!grid) return;
  const auto& b = grid->Grid().coarseBuckets;
  Put(dst, b.data(), std::min<size_t>(sizeof(b) / 4 * 4, size_t(arraySize) * 16));
}
void PointLightPool(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  ShaderConstantScene* scene = Scene(p);
  const PointLightGrid* grid = scene ? scene->GetPointLightGrid() : nullptr;
  // The pool is not cleared, unlike the buckets: without a grid its destination stays as it was.
  if (!grid) return;
  const auto& pool = grid->Grid().lightIndices;
  Put(dst, pool.data(), std::min<size_t>(sizeof(pool) / 4 * 4, size_t(arraySize) * 16));
}
void LightProbeArray(const P& p, uint32_t arraySize, uint8_t*, void* dst)
{
  const auto& a = p.GetFrameInput().sceneUniforms.lightProbeUvw0Res;
  for (uint32_t i = 0; i < std::min<uint32_t>(arraySize, kLightProbeArraySize); ++i)
    PutVec4(Bytes(dst) + i * kVec4Bytes, a[i]);
}

using Table = std::unordered_map<std::string_view, UniformHandler>;

// Built on the first call and not changed afterwards, so addresses of its handlers stay valid for
// the process. The keys are views of string literals, which live as long. For a repeated name
// emplace would keep the first entry.
const Table& SystemUniforms()
{
  static const Table table = [] {
    Table t;
    auto add = [&t](std::string_view name, UniformHandler h) { t.emplace(name, h); };
    add("hu_normal_arr", HuNormalArr);
    add("material_arr", MaterialArr);
    add("cam_midpos_eyepos", CamMidposEyepos);
    add("h_deltaTime", DeltaTime);
    add("h_totalTime", TotalTime);
    add("h_sinTotalTime", SinTotalTime);
    add("c_shadowMap", ShadowMap);
    add("h_lightMatrix", LightMatrix);
    add("h_lightDir", LightDir);
    add("h_lightDirDc", LightDirDc);
    add("c_pointShadowMap", PointShadowMap);
    add("h_pointShadowMatrix", PointShadowMatrix);
    add("h_pointShadowOrigin", PointShadowOrigin);
    add("h_lightPos", LightPos);
    add("c_intervals", Intervals);
    add("h_farPlane", FarPlane);
    add("h_brdfLUT", SceneTexture<BuiltinTextureSlot::BrdfLut>);
    add("h_irradianceMap", SceneTexture<BuiltinTextureSlot::IrradianceMap>);
    add("h_prefilterMap", SceneTexture<BuiltinTextureSlot::PrefilterMap>);
    add("h_userScale", UserScale);
    add("h_model", Model);
    add("h_normal_t", NormalMatrix);
    add("h_distanceToUpp", DistanceToUpp);
    add("h_viewportSize", ViewportSize);
    add("h_nearFarPlanes", NearFarPlanes);
    // A trailing underscore marks the array over the views; the same name without it gives the
    // current view's value.
    add("h_eye", CurrentViewMatrix<&View::eye>);
    add("h_eye_", PerView<&View::eye>);
    add("h_eyeInv", CurrentViewMatrix<&View::eyeInv>);
    add("h_eyeInv_", PerView<&View::eyeInv>);
    add("h_projPersp", CurrentViewMatrix<&View::projPersp>);
    add("h_projPersp_", PerView<&View::projPersp>);
    add("h_projPerspInv", CurrentViewMatrix<&View::projPerspInv>);
    add("h_projPerspInv_", PerView<&View::projPerspInv>);
    add("h_projOrtho", ProjOrtho);
    add("h_viewProjPersp", CurrentViewMatrix<&View::viewProjPersp>);
    add("h_viewProjPersp_", PerView<&View::viewProjPersp>);
    add("h_viewProjPerspInv", CurrentViewMatrix<&View::viewProjPerspInv>);
    add("h_viewProjPerspInv_", PerView<&View::viewProjPerspInv>);
    add("h_hmd", CurrentViewMatrix<&View::hmd>);
    add("h_hmdInv", CurrentViewMatrix<&View::hmdInv>);
    add("h_ui", Ui);
    // The inverse of the eye matrix serves as the view matrix here.
    add("h_modelView", ModelTimesCurrent<&View::eyeInv>);
    add("h_modelView_", ModelTimesPerView<&View::eyeInv>);
    add("h_modelViewProjPersp", ModelTimesCurrent<&View::viewProjPersp>);
    add("h_modelViewProjPersp_", ModelTimesPerView<&View::viewProjPersp>);
    add("h_viewRotProjPersp", CurrentViewMatrix<&View::viewRotProjPersp>);
    add("h_viewRotProjPersp_", PerView<&View::viewRotProjPersp>);
    add("h_cameraPos", CameraPos);
    add("h_eyeMiddle", EyeMiddle);
    add("h_frustumPoints", FrustumPoints);
    add("h_frustumPoints_", FrustumPointsPerView);
    add("h_frustumVectors", FrustumVectors);
    add("h_frustumVectors_", FrustumVectorsPerView);
    add("mat", Reject);
    add("lights", Lights);
    // The name without an index is accepted and writes nothing; the indexed names below write one
    // light's value each, and "lights" fills the whole array.
    add("lights.color", Nothing);
    add("lights[0].color", LightColor);
    add("lights[1].color", LightColor);
    add("lights[2].color", LightColor);
    add("lights[3].color", LightColor);
    add("lights.position", Nothing);
    add("lights[0].position", LightPosition<0>);
    add("lights[1].position", LightPosition<1>);
    add("lights[2].position", LightPosition<2>);
    add("lights[3].position", LightPosition<3>);
    add("viewprojs", CubeFaces);
    add("viewprojs[0]", CubeFace<0>);
    add("viewprojs[1]", CubeFace<1>);
    add("viewprojs[2]", CubeFace<2>);
    add("viewprojs[3]", CubeFace<3>);
    add("viewprojs[4]", CubeFace<4>);
    add("viewprojs[5]", CubeFace<5>);
    add("brightness", SceneFloat<&SceneUniformBlock::brightness>);
    add("contrast", SceneFloat<&SceneUniformBlock::contrast>);
    add("input_brightness", SceneFloat<&SceneUniformBlock::input_brightness>);
    add("input_contrast", SceneFloat<&SceneUniformBlock::input_contrast>);
    add("input_gamma", SceneFloat<&SceneUniformBlock::input_gamma>);
    add("input_saturation", SceneFloat<&SceneUniformBlock::input_saturation>);
    add("h_user", SceneMat4<&SceneUniformBlock::user>);
    add("h_fog_params", SceneVec3<&SceneUniformBlock::fogParams>);
    add("h_fog_color", SceneVec4<&SceneUniformBlock::fogColor>);
    add("h_ambient", SceneVec4<&SceneUniformBlock::ambient>);
    add("intersectionTint", SceneVec4<&SceneUniformBlock::intersectionTint>);
    add("intersectionSphere", SceneVec4<&SceneUniformBlock::intersectionSphere>);
    add("intersectionBoxMin", SceneVec3<&SceneUniformBlock::intersectionBoxMin>);
    add("intersectionBoxMax", SceneVec3<&SceneUniformBlock::intersectionBoxMax>);
    add("intersectionBoxTM", SceneMat4<&SceneUniformBlock::intersectionBoxTM>);
    add("h_skyIBL", SceneVec4<&SceneUniformBlock::skyIBL>);
    add("lprobe_tex_res_inv", SceneVec4<&SceneUniformBlock::lightProbeTexResInv>);
    add("h_pointLightTable", PointLightTable);
    add("h_pointLightCount", PointLightCount);
    add("h_pointLightGrid", PointLightGridParams);
    add("h_pointLightBuckets", PointLightBuckets);
    add("h_pointLightPool", PointLightPool);
    add("lprobe_uvw0res_arr", LightProbeArray);
    add("LProbeTexFrame", AssetTexture<&P::LightProbeBinding>);
    add("hu_normals_texture", AssetTexture<&P::NormalsBinding>);
    return t;
  }();
  return table;
}

// The sampler words of a built-in sampler asset: loaded when needed, its backend sampler
// made when not alive; zeros for no asset or another type.
std::array<uint64_t, 2> SamplerWords(AssetLink& link)
{
  Asset* asset = link.GetAsset();
  if (!asset) return {0, 0};
  if (!asset->mResource.HasValue()) asset->Load();
  const KEAny& resource = asset->mResource;
  // The pointer is cast to a shared_ptr of Sampler, so the type and the reference form have to be
  // checked before it is read.
  if (!resource.HasValue() || resource.GetType() != Sampler::kType || resource.info->byRef != 1) return {0, 0};
  const auto* holder = static_cast<const std::shared_ptr<Sampler>*>(resource.ValuePtr());
  if (!holder || !*holder) return {0, 0};
  const ResourceHandle& h = (*holder)->GetHandle(PreRender::Get());
  return {h.IsValid() ? h.GetId() : 0, h.GetSerial()};
}

AssetLink BuiltinLink(const char* id)
{
  AssetLink link;
  link.mId = Guid::FromString(id);
  return link;
}

// The KEType a description value must hold for a uniform type, and the bytes it gives.
struct AnyUniformType
{
  uint16_t keType;
  uint32_t bytes;
  bool checkByValue; // the value itself, not a shared reference
};

const AnyUniformType* AnyTypeOfUniform(uint32_t type)
{
  using T = GfxShaderResourceType;
  // Sizes are those of tightly packed values: a 3x3 float matrix is 36 bytes with no padding after
  // its rows, and a bool is a single byte. A type that is not listed gives null, which the caller
  // reports as unsupported.
  static const std::unordered_map<uint32_t, AnyUniformType> table = {
      {uint32_t(T::Bool), {KETYPE_bool, 1, false}},         {uint32_t(T::BoolVec2), {KETYPE_Vec2b, 2, true}},
      {uint32_t(T::BoolVec3), {KETYPE_Vec3b, 3, true}},     {uint32_t(T::BoolVec4), {KETYPE_Vec4b, 4, true}},
      {uint32_t(T::Int), {KETYPE_int32, 4, false}},         {uint32_t(T::IntVec2), {KETYPE_Vec2i, 8, true}},
      {uint32_t(T::IntVec3), {KETYPE_Vec3i, 12, true}},     {uint32_t(T::IntVec4), {KETYPE_Vec4i, 16, true}},
      {uint32_t(T::UInt), {KETYPE_uint32, 4, false}},       {uint32_t(T::UIntVec2), {KETYPE_Vec2ui, 8, true}},
      {uint32_t(T::UIntVec3), {KETYPE_Vec3ui, 12, true}},   {uint32_t(T::UIntVec4), {KETYPE_Vec4ui, 16, true}},
      {uint32_t(T::Float), {KETYPE_float, 4, false}},       {uint32_t(T::FloatVec2), {KETYPE_Vec2f, 8, true}},
      {uint32_t(T::FloatVec3), {KETYPE_Vec3f, 12, true}},   {uint32_t(T::FloatVec4), {KETYPE_Vec4f, 16, true}},
      {uint32_t(T::FloatMat3x3), {KETYPE_Mat3, 36, true}},  {uint32_t(T::FloatMat3x4), {KETYPE_Mat3x4f, 48, true}},
      {uint32_t(T::FloatMat4x4), {KETYPE_Mat4, 64, true}},  {uint32_t(T::Double), {KETYPE_double, 8, false}},
      {uint32_t(T::DoubleVec2), {KETYPE_Vec2d, 16, true}},  {uint32_t(T::DoubleVec3), {KETYPE_Vec3d, 24, true}},
      {uint32_t(T::DoubleVec4), {KETYPE_Vec4d, 32, true}},  {uint32_t(T::DoubleMat3x3), {KETYPE_Mat3d, 72, true}},
      {uint32_t(T::DoubleMat3x4), {KETYPE_Mat3x4d, 96, true}}, {uint32_t(T::DoubleMat4x4), {KETYPE_Mat4d, 128, true}},
  };
  auto it = table.find(type);
  return it == table.end() ? nullptr : &it->second;
}

// QueryWithHandler picks its answer from this: Bound succeeds, Empty fails without a message, and
// the other three fail with a warning of their own.
enum class TextureLookup : uint8_t { Bound, Empty, NoAsset, UnsupportedAsset, UnsupportedType };

// Half 0 covers words 0 and 1, the texture; half 1 covers words 2 and 3, the sampler.
void PutHandle(TextureBindingValue& binding, size_t half, const ResourceHandle& h)
{
  binding[half * 2] = h.IsValid() ? h.GetId() : 0;
  binding[half * 2 + 1] = h.GetSerial();
}

template <typename T>
T* SharedRefOf(const KEAny& value)
{
  // HasValue comes before info is followed. The returned pointer is borrowed: the shared reference
  // inside the value keeps the object alive, so it must not outlast that value.
  if (value.GetType() != T::kType || !value.HasValue() || value.info->byRef != 1) return nullptr;
  const auto* holder = static_cast<const std::shared_ptr<T>*>(value.ValuePtr());
  return holder ? holder->get() : nullptr;
}

// Reports Bound even when the texture handle is not alive; the binding then carries id 0.
TextureLookup BindTexture(Texture& texture, TextureBindingValue& binding)
{
  PutHandle(binding, 0, texture.GetResourceHandle());
  const auto sampler = texture.GetSamplerHandle();
  binding[2] = sampler.first;
  binding[3] = sampler.second;
  return TextureLookup::Bound;
}

TextureLookup BindTextureArray(TextureArray& array, TextureBindingValue& binding)
{
  PutHandle(binding, 0, array.GetTexture());
  // An array names its sampler through an asset link, so this step may load the sampler asset.
  const auto sampler = SamplerWords(array.sampler);
  binding[2] = sampler[0];
  binding[3] = sampler[1];
  return TextureLookup::Bound;
}

// A shared reference of one of the texture types; empty references bind nothing.
std::optional<TextureLookup> BindSharedTexture(const KEAny& value, TextureBindingValue& binding)
{
  if (value.GetType() == Texture::kType) {
    Texture* texture = SharedRefOf<Texture>(value);
    return texture ? BindTexture(*texture, binding) : TextureLookup::Empty;
  }
  if (value.GetType() == TextureArray::kType) {
    TextureArray* array = SharedRefOf<TextureArray>(value);
    return array ? BindTextureArray(*array, binding) : TextureLookup::Empty;
  }
  // No result means the value is not of a texture type, which differs from Empty, a texture type
  // whose reference is null.
  return std::nullopt;
}

TextureLookup TextureOfValue(const KEAny& value, TextureBindingValue& binding)
{
  if (value.GetType() == KETYPE_AssetLink && value.HasValue() && value.info->byRef == 0) {
    // Works on a copy, so the link stored in the material stays as it is.
    AssetLink link = *static_cast<const AssetLink*>(value.ValuePtr());
    Asset* asset = link.GetAsset();
    if (!asset) return TextureLookup::NoAsset;
    if (!asset->mResource.HasValue()) asset->Load();
    const KEAny& resource = asset->mResource;
    // The skybox type is tested here because BindSharedTexture does not know it, so a skybox binds
    // through an asset link but not as a direct shared reference.
    if (SkyboxTexture* sky = SharedRefOf<SkyboxTexture>(resource)) {
      // Starts a load when none was requested, then binds whatever handles exist at that moment. A
      // texture that is not ready gives id 0 and still counts as Bound.
      if (!sky->loadRequested) sky->LoadFromAssetLink();
      PutHandle(binding, 0, sky->texture);
      PutHandle(binding, 1, sky->GetSamplerHandle());
      return TextureLookup::Bound;
    }
    if (resource.info && resource.info->byRef == 1 &&
        (resource.GetType() == Texture::kType || resource.GetType() == TextureArray::kType)) {
      const auto bound = BindSharedTexture(resource, binding);
      // Through a link, an empty texture reference becomes UnsupportedAsset and is logged; held
      // directly, it stays Empty and is silent.
      return bound && *bound == TextureLookup::Bound ? *bound : TextureLookup::UnsupportedAsset;
    }
    return TextureLookup::UnsupportedAsset;
  }
  if (value.info && value.info->byRef == 1)
    if (const auto bound = BindSharedTexture(value, binding)) return *bound;
  return TextureLookup::UnsupportedType;
}

} // namespace

const std::array<TMatrix4<float>, 6>& SystemUniformCubeFaces()
{
  static const std::array<Mat4, 6> faces = [] {
    const TVector3<float> targets[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
    // For the +Y and -Y faces the up vector lies along Z, since one along Y would be parallel to
    // the view direction and give LookAt no usable basis.
    const TVector3<float> ups[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
    // The flip negates y in view space, between the look-at matrix and the projection.
    Mat4 flip;
    flip.row[1].y = -1.0f;
    // The tangent of 45 degrees makes f about 1, a 90-degree field of view, so six faces meet
    // without gaps.
    const float f = 1.0f / std::tan(float(M_PI) / 4.0f);
    // Clip z and clip w both become -z, so the depth after division is 1 for points in front of
    // the camera: view z of -5 gives 5 / 5.
    const Mat4 projection(f, 0, 0, 0, 0, f, 0, 0, 0, 0, -1.0f, -1.0f, 0, 0, -0.0f, 0);
    std::array<Mat4, 6> out;
    for (int i = 0; i < 6; ++i) out[i] = (Mat4::LookAt({0, 0, 0}, targets[i], ups[i]) * flip) * projection;
    return out;
  }();
  return faces;
}

// The links receive their ids here; the assets are asked for, and loaded if needed, when a handler
// first binds them.
ShaderConstantProvider::ShaderConstantProvider()
    : mIblSampler(BuiltinLink("c08029ec70ec16fd32fea1e427b6f7d0")),
      mPrefilterSampler(BuiltinLink("2426001a4a9f029f11c7e1a1190a676b")),
      mShadowSampler(BuiltinLink("bd59387871aef7b9ec0e0150d332ab16")),
      mLightProbeTexture(BuiltinLink("0cbd9cc7b5c0f0830c915f54339fe871")),
      mNormalsTexture(BuiltinLink("6041a832b2d5e4d1295e33c79db2bfe9"))
{
}

ShaderConstantProvider::~ShaderConstantProvider() = default;

// The result tells whether a frame input is captured, not whether the matrix was accepted; the
// matrix is stored in both cases. Both versions advance even for an equal matrix, so keys built
// from them change with each call.
bool ShaderConstantProvider::SetModelMatrix(const TMatrix4<float>& matrix)
{
  mModel = matrix;
  // Marks the stored inverse as out of date, so it does not survive from the previous matrix.
  mModelInverseValid = false;
  ++mModelVersion;
  ++mDrawVersion;
  return mCaptured;
}

bool ShaderConstantProvider::SetLocalToWorldMatrix(const TMatrix4<float>& matrix)
{
  // The model is replaced before the capture, so it and its versions have moved on even if the
  // capture is refused.
  SetModelMatrix(matrix);
  // Captured into the spare of the two blocks, which becomes current on success: a draw
  // copies the frame input once, and a refused capture leaves the current one as it was.
  RenderFrameInput& input = mFrameInputs[mFrameInputIndex ^ 1u];
  bool captured = mScene && mScene->FillViewUniforms(input);
  // Handlers index views and light matrices by these counts, and some read view 0 without asking.
  // The limits keep those reads inside the arrays and make the current view one of the captured
  // ones.
  captured = captured && input.viewCount >= 1 && input.viewCount <= kMaxFrameViews &&
             input.currentView < input.viewCount && input.lightMatrixCount <= kMaxLightMatrices;
  if (!captured) {
    KE_LOG_ERROR("ShaderConstantProvider::SetLocalToWorldMatrix: Render frame input capture rejected: view/light "
                 "capacity or current view");
  } else {
    // Swaps index 0 and 1, making the block just filled the current one.
    mFrameInputIndex ^= 1u;
  }
  // After a refused capture the older block is still held, yet queries and version requests fail
  // until a later capture succeeds.
  mCaptured = captured;
  return captured;
}

UniformHandler ShaderConstantProvider::FindHandler(std::string_view name)
{
  const Table& table = SystemUniforms();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

size_t ShaderConstantProvider::BuiltinCount() { return SystemUniforms().size(); }

// Returns the address of the table's own entry, which ResolveHandlers can keep as a context
// pointer because the table does not change.
const UniformHandler* ShaderConstantProvider::FindStoredHandler(std::string_view name)
{
  const Table& table = SystemUniforms();
  auto it = table.find(name);
  return it == table.end() ? nullptr : &it->second;
}

// Sources are tried in a fixed order: the built-in handler, a material property, then the
// material's description value. A built-in name therefore hides a material property of the same
// name.
bool ShaderConstantProvider::QueryWithHandler(const std::string& name, uint32_t type, uint32_t arraySize,
                                              uint8_t& flag, void* destination, UniformHandler handler)
{
  if (!mCaptured || !destination) return false;
  // A constant that is not an array may arrive with size 0 and counts as one element.
  if (arraySize == 0) arraySize = 1;
  if (type == kShaderDataTypeTexture) {
    if (arraySize != 1) return false;
    // Texture handlers may write one half or nothing at all, so the clearing has to come before
    // the handler runs; otherwise old ids would remain in the binding.
    std::memset(destination, 0, kTextureConstantBytes);
  }
  if (handler) {
    handler(*this, arraySize, &flag, destination);
    // A handler has no result of its own, so this is true even when it wrote nothing.
    return true;
  }
  if (!mMaterial) {
    KE_LOG_ERROR("Missing uniform '{}' handler, see ShaderConstantProvider::GetShaderConstant", name);
    return false;
  }
  const uint32_t capacity = ConstantTypeSize(type) * arraySize;
  // Failed ends the query, while Missing goes on to the description value. The capacity tells the
  // material how many bytes the destination offers.
  switch (mMaterial->WritePropertyConstant(name, type == kShaderDataTypeTexture, capacity, destination)) {
  case ShaderConstantMaterial::PropertyResult::Written: return true;
  case ShaderConstantMaterial::PropertyResult::Failed: return false;
  case ShaderConstantMaterial::PropertyResult::Missing: break;
  }
  const KEAny* value = mMaterial->FindUniformValue(name);
  if (!value) {
    KE_LOG_WARN("Material property name '{}' was not found", name);
    return false;
  }
  if (type == kShaderDataTypeTexture) {
    TextureBindingValue binding{};
    switch (TextureOfValue(*value, binding)) {
    case TextureLookup::Bound: std::memcpy(destination, binding.data(), kTextureConstantBytes); return true;
    case TextureLookup::Empty: return false;
    case TextureLookup::NoAsset:
      KE_LOG_WARN("KEAny material property '{}': AssetLink has no asset", name);
      return false;
    case TextureLookup::UnsupportedAsset:
      KE_LOG_WARN("KEAny material property '{}': AssetLink asset has no supported texture type", name);
      return false;
    case TextureLookup::UnsupportedType:
      KE_LOG_WARN("KEAny material property '{}' has unsupported texture KEType {}", name, value->GetType());
      return false;
    }
    return false;
  }
  const AnyUniformType* expected = AnyTypeOfUniform(type);
  if (!expected) {
    KE_LOG_WARN("KEAny material property '{}' has unsupported shader uniform type", name);
    return false;
  }
  // The type must match exactly, with no conversion: an int32 value does not fill a float uniform.
  // A mismatch fails without a message.
  if (value->GetType() != expected->keType || !value->HasValue()) return false;
  if (expected->checkByValue && value->info->byRef != 0) return false;
  const void* held = value->ValuePtr();
  if (!held) return false;
  // Several array elements of a description value are never held; one element is written.
  std::memcpy(destination, held, expected->bytes);
  return true;
}

bool ShaderConstantProvider::GetShaderConstant(const std::string& name, uint32_t type, uint32_t arraySize,
                                               uint8_t& flag, void* destination)
{
  return QueryWithHandler(name, type, arraySize, flag, destination, FindHandler(name));
}

// The lookup has already been made, so a null handler means the name is not built in and the query
// goes straight to the material.
bool ShaderConstantProvider::QueryResolved(const UniformHandler* handler, const PipelineConstant& constant,
                                           uint32_t type, uint32_t arraySize, uint8_t& flag, void* destination)
{
  return QueryWithHandler(constant.name, type, arraySize, flag, destination, handler ? *handler : nullptr);
}

bool ShaderConstantProvider::GetShaderConstant(const PipelineConstant& constant, uint32_t type, int32_t count,
                                               uint8_t& implicitState, void* destination)
{
  (void)implicitState;
  // Capture does not read the reject flag, so a rejected built-in fails here.
  uint8_t flag = 0;
  // A count of 0 or less becomes 1; cast directly, -1 would turn into 4294967295 elements.
  return GetShaderConstant(constant.name, type, count > 0 ? uint32_t(count) : 1, flag, destination) && flag == 0;
}

namespace {

// The context is the handler address stored by ResolveHandlers, null for a name that is not built
// in. The reject flag is checked here as in the PipelineConstant overload, so both paths give the
// same answer.
bool QueryResolvedEntry(ShaderConstantSource& source, void* context, const PipelineConstant& constant, uint32_t type,
                        int32_t count, uint8_t& implicitState, void* destination)
{
  (void)implicitState;
  // Only a ShaderConstantProvider builds sets with this function.
  auto& provider = static_cast<ShaderConstantProvider&>(source);
  uint8_t flag = 0;
  return provider.QueryResolved(static_cast<const UniformHandler*>(context), constant, type,
                                count > 0 ? uint32_t(count) : 1, flag, destination) &&
         flag == 0;
}

// The address is enough as a key because a cached set holds a shared reference to its layout, so
// no other layout can take that address while the entry exists.
uint64_t LayoutKey(const PipelineLayout* layout) { return reinterpret_cast<uintptr_t>(layout); }

} // namespace

std::shared_ptr<const ResolvedHandlerSet>
ResolvedHandlerCache::Find(const std::shared_ptr<const PipelineLayout>& layout) const
{
  if (!layout) return {};
  auto it = mSets.find(LayoutKey(layout.get()));
  return it == mSets.end() ? nullptr : it->second;
}

void ResolvedHandlerCache::Insert(const std::shared_ptr<const ResolvedHandlerSet>& set)
{
  // Entry i belongs to constant i of the layout, so a set with another number of entries is not
  // stored.
  if (!set || !set->layout || set->entries.size() != set->layout->constants.size()) return;
  const uint64_t key = LayoutKey(set->layout.get());
  // The set stored first for a layout is kept, and the ring does not advance.
  if (mSets.count(key)) return;
  // A ring slot of 0 is still free. Once the ring has gone round, the slot about to be reused
  // names the oldest insertion, which is dropped. Find does not refresh an entry, so age counts
  // rather than use. Holders of a dropped set keep it alive through their own reference.
  if (mRing[mNext] != 0) mSets.erase(mRing[mNext]);
  mSets.emplace(key, set);
  mRing[mNext] = key;
  mNext = (mNext + 1) % kRingSize;
}

void ShaderConstantProvider::ResolveHandlers(const std::shared_ptr<const PipelineLayout>& layout,
                                             std::shared_ptr<const ResolvedHandlerSet>& set, bool& created)
{
  created = false;
  set.reset();
  if (!layout) return;
  // A cached set is returned with created still false, so the caller can tell it from a newly
  // built one.
  if ((set = mResolved.Find(layout))) return;
  auto built = std::make_shared<ResolvedHandlerSet>();
  built->layout = layout;
  built->entries.reserve(layout->constants.size());
  for (const PipelineConstant& constant : layout->constants) {
    const UniformHandler* handler = FindStoredHandler(constant.name);
    // Entries follow the order of the layout's constants, including names without a handler, so
    // the indices match. The cast removes const just to fit the void pointer; QueryResolvedEntry
    // reads it as const again.
    built->entries.push_back({QueryResolvedEntry, const_cast<UniformHandler*>(handler), uint8_t(handler ? 1 : 0)});
  }
  set = built;
  mResolved.Insert(set);
  created = true;
}

bool ShaderConstantProvider::GetConstantVersion(uint32_t index, uint32_t frequency, ConstantVersion& out) const
{
  if (!mCaptured) return false;
  // 0 stands for no version: a frequency outside the switch leaves it and makes the call return
  // false.
  uint64_t key = 0;
  switch (frequency) {
  // The top three bits separate the frequencies: 001 for once, 010 for frame, 011 for object
  // frame, and bit 63 for object draw. Equal counters of different frequencies therefore do not
  // give equal keys.
  case kConstantUpdateOnce: key = 0x2000000000000000ull; break;
  case kConstantUpdateFrame:
    // The frame number takes 45 bits above the 16 bits of the view index. Frame 5 with view 1
    // gives 0x4000000000050001, so a change of view within one frame also changes the key.
    key = (((GetFrameInput().frameNumber & 0x1FFFFFFFFFFFull) | 0x400000000000ull) << 16) |
          (GetFrameInput().currentView & 0xFFFFu);
    break;
  case kConstantUpdateObjectFrame: key = (mModelVersion & 0x1FFFFFFFFFFFFFFFull) | 0x6000000000000000ull; break;
  case kConstantUpdateObjectDraw: key = uint64_t(mDrawVersion) | 0x8000000000000000ull; break;
  default: break;
  }
  out.index = index;
  out.key = key;
  return key != 0;
}

// The same version in the form of two separate outputs; both are left untouched on failure.
bool ShaderConstantProvider::GetBlockKey(uint32_t blockId, uint32_t updateFrequency, uint64_t& key,
                                         uint32_t& keyDetail)
{
  ConstantVersion v;
  if (!GetConstantVersion(blockId, updateFrequency, v)) return false;
  key = v.key;
  keyDetail = v.index;
  return true;
}

bool ShaderConstantProvider::IsObjectDependent(std::string_view name) noexcept
{
  // These are the built-ins whose handlers read the model matrix or its inverse. A new handler
  // that reads either has to be added here, or its value would be taken as independent of the
  // object.
  static constexpr std::string_view kNames[] = {"h_lightDirDc", "h_model",       "h_normal_t",           "h_modelView",
                                                "h_modelView_", "h_modelViewProjPersp", "h_modelViewProjPersp_"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

std::array<uint64_t, 2> ShaderConstantProvider::IblSampler() const { return SamplerWords(mIblSampler); }
std::array<uint64_t, 2> ShaderConstantProvider::PrefilterSampler() const { return SamplerWords(mPrefilterSampler); }
std::array<uint64_t, 2> ShaderConstantProvider::ShadowSampler() const { return SamplerWords(mShadowSampler); }

namespace {

// A built-in texture asset of type T: loaded when needed, its storage made when it has none
// (a failed creation stays failed until the texture is created again explicitly), bound
// with the texture's own sampler.
template <typename T>
TextureBindingValue BuiltinAssetTexture(AssetLink& link)
{
  // Starts as zeros, which is what the caller gets when there is no asset or it holds another type
  // than T.
  TextureBindingValue binding{};
  Asset* asset = link.GetAsset();
  if (!asset) return binding;
  if (!asset->mResource.HasValue()) asset->Load();
  T* texture = SharedRefOf<T>(asset->mResource);
  if (!texture) return binding;
  if (!texture->storageCreated) texture->CreateStorage();
  // If the storage could not be made, the texture id is 0 while the sampler words are still filled
  // in.
  PutHandle(binding, 0, texture->texture);
  const auto sampler = SamplerWords(texture->sampler);
  binding[2] = sampler[0];
  binding[3] = sampler[1];
  return binding;
}

} // namespace

TextureBindingValue ShaderConstantProvider::LightProbeBinding() const
{
  return BuiltinAssetTexture<LightProbeTexture>(mLightProbeTexture);
}

TextureBindingValue ShaderConstantProvider::NormalsBinding() const
{
  return BuiltinAssetTexture<HUNormalsTexture>(mNormalsTexture);
}

} // namespace ke::render
