/*
 * Gathers quads, particles, cubes and sphere sprites on the CPU and draws them through the scene
 * draw path. The order per frame is fixed: the Add calls append records, UseViewViewport prepares
 * them for the current view, and Render issues the draws. Sorting and uploading belong to the
 * middle step, so a record added after it has no place yet in the vertex buffer. Billboards,
 * particles and cubes live for one Render, which empties their lists on every way out, while
 * sphere sprites stay in a pool until a countdown ends. The Render methods that open a stage scope
 * share the global render stage and put it back when they finish.
 */
#include "BillboardObjects.h"

#include "PostprocessEffect.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Core/Image/Image.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Textures/Texture.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace ke::studio {

namespace {

// The engine's vertex semantics and formats this family uses.
constexpr uint32_t kPosition0 = 2, kPosition1 = 3, kColor0 = 6, kNormal0 = 8, kData0 = 10, kData1 = 11, kData2 = 12,
                   kData3 = 13;
constexpr uint32_t kUInt32 = 21, kFloat = 25, kFloat2 = 26, kFloat3 = 27, kFloat4 = 28;
constexpr uint32_t kTriangleStrip = 3, kTriangleList = 5;

// Guards what the Add calls accept. A NaN position would give a NaN sort key, and std::sort needs
// a comparison that orders its elements consistently; a finite position so large that its squared
// distance overflows to infinity still compares properly.
bool Finite(const float* v, int n)
{
  for (int i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Distance from the centre of a square to its corner: a size of 2 gives 2 * 0.5 * 1.414, about
// 1.414.
float HalfDiagonal(float size) { return size * 0.5f * std::sqrt(2.0f); }

// The camera position of the view current when the objects prepare.
void CameraPosition(float out[3])
{
  // The translation is taken from row 3 of the eye matrix, so the result depends on which view is
  // current at the time of the call.
  const TMatrix4<float>& eye = CurrentViewRecord().eye;
  out[0] = eye.row[3].x;
  out[1] = eye.row[3].y;
  out[2] = eye.row[3].z;
}

// Left squared because it is used only to compare distances, and the square root would not change
// their order.
float SquaredDistance(const float a[3], const float b[3])
{
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return dx * dx + dy * dy + dz * dz;
}

// The cap: false (with one warning per object and frame) past it.
bool Admit(size_t count, bool& warned, const std::string& name)
{
  // The count is the list's size before the new record goes in, so a list stops growing at exactly
  // kMaxInstances. The flag belongs to the caller, who must clear it once per frame for the
  // warning to appear again.
  if (count < kMaxInstances) return true;
  if (!warned) {
    warned = true;
    KE_LOG_WARN("{}: {} instances this frame is the limit; further ones are dropped", name, kMaxInstances);
  }
  return false;
}

// Works for record types with a position and a sortKey member. Drawing the farthest first lets
// nearer translucent quads blend over those behind them. Records at equal distance may change
// places, as std::sort is not stable.
template <typename T>
void SortFarToNear(std::vector<T>& list)
{
  float camera[3];
  CameraPosition(camera);
  for (T& r : list) r.sortKey = SquaredDistance(r.position, camera);
  std::sort(list.begin(), list.end(), [](const T& a, const T& b) { return a.sortKey > b.sortKey; });
}

// The base Render without its virtual viewport step, which here sorts, uploads or counts
// lifetimes down: the current view's viewport is read straight from the draw path.
bool GenericRender(SceneRenderObject& object)
{
  // A disabled object or one without a buffer counts as success: there is nothing to draw, and the
  // caller sees true.
  if (!object.enabled) return true;
  render::VertexBuffer* vertexBuffer = object.GetVertexBuffer();
  if (!vertexBuffer) return true;
  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion(object.name.c_str());
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  if (path && path->GetViewViewport(pre.currentView, object.viewport)) pre.SetViewport(object.viewport);
  render::DrawRange range;
  // The virtual call asks the object for its instance count at draw time, while the buffer holds
  // what was last uploaded. The two agree only if no record was added since UseViewViewport.
  object.FillDrawArgs(*vertexBuffer, range);
  if (path) path->Draw(*vertexBuffer, object.material, range, object.transform);
  pre.EndDebugRegion();
  return true;
}

render::MaterialProperty Vec4Property(float x, float y, float z, float w)
{
  const float v[4] = {x, y, z, w};
  return render::MaterialProperty::FromFloats(render::MaterialProperty::Float4, v, 4);
}

} // namespace

std::shared_ptr<render::Texture> MakeBillboardAtlas()
{
  // The side of 64 holds 4 by 4 cells of 16 texels, numbered row by row. Texel x = 20, y = 35 lies
  // in column 1 of row 2, so it takes colour 2 * 4 + 1 = 9.
  constexpr uint32_t kSide = 64, kCell = 16;
  std::vector<uint8_t> texels(kSide * kSide * 4);
  for (uint32_t y = 0; y < kSide; ++y)
    for (uint32_t x = 0; x < kSide; ++x) {
      const uint8_t* c = kBillboardAtlasColours[(y / kCell) * 4 + x / kCell];
      std::copy(c, c + 4, texels.begin() + (y * kSide + x) * 4);
    }
  render::SamplerParams sampler = render::TextureDefaultSamplerParams();
  sampler.filtering = render::TextureFiltering::None; // flat cells stay flat at their edges
  return std::make_shared<render::Texture>("Billboard atlas", sampler, 0,
                                           Image(Vec2ui(kSide, kSide), texels.data(), uint32_t(texels.size()),
                                                 PixelFormat::RGBA8888),
                                           false, false);
}

std::shared_ptr<render::Texture> MakeStreakTexture()
{
  std::vector<uint8_t> texels(kStreakWidth * kStreakHeight * 4);
  for (uint32_t y = 0; y < kStreakHeight; ++y) {
    // 1 on the middle line, 0 at the edges.
    const float across = std::fabs((float(y) + 0.5f) / float(kStreakHeight) * 2.0f - 1.0f);
    // Sampling at texel centres makes the ramp symmetric. With a height of 4, for example, the
    // values across are 0.75, 0.25, 0.25 and 0.75, and the alphas round to 64, 191, 191 and 64.
    // The colour stays white, so only alpha carries the shape.
    const auto alpha = uint8_t(std::lround(255.0f * (1.0f - across)));
    for (uint32_t x = 0; x < kStreakWidth; ++x) {
      uint8_t* t = &texels[(y * kStreakWidth + x) * 4];
      t[0] = t[1] = t[2] = 255;
      t[3] = alpha;
    }
  }
  return std::make_shared<render::Texture>("Particle streak", render::TextureDefaultSamplerParams(), 0,
                                           Image(Vec2ui(kStreakWidth, kStreakHeight), texels.data(),
                                                 uint32_t(texels.size()), PixelFormat::RGBA8888),
                                           false, false);
}

// Must be the first stream added to a buffer: the uploads of instance data address stream 1 by
// number and count on the corners being stream 0.
void AddUnitQuadStream(render::VertexBuffer& buffer)
{
  static const std::vector<render::VertexStreamLayoutEntry> layout{{kPosition0, kFloat2, 0, 1}};
  // The order suits a triangle strip: the first three corners make one triangle, and the last one
  // closes the square along the shared diagonal.
  static const float corners[8] = {1.0f, -1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f, 1.0f};
  const uint32_t stream = buffer.AddDataStream(sizeof corners, 8, 0, false, false, layout, nullptr);
  // A result of ~0u means the stream was not added, so there is no index to upload to.
  if (stream != ~0u) buffer.UpdateStreamRaw(stream, 0, corners, sizeof corners, true);
}

namespace {

// Each caller adds its streams first, so the vertex count is updated with all of them in place.
void FinishQuadBuffer(render::VertexBuffer& buffer)
{
  buffer.topology = kTriangleStrip;
  buffer.faceCulling = 0;
  buffer.UpdateVertexCount();
}

} // namespace

// The previous stage is saved in the initialiser list, before the body replaces it; reading it any
// later would save the billboard stage itself.
BillboardStageScope::BillboardStageScope() : mPrevious(render::GetCurrentRenderStage())
{
  render::SetCurrentRenderStage(kBillboardsRenderStage);
  render::PreRender::Get().MarkRenderStage({kBillboardsRenderStage, -1, true});
}

// Undoes the constructor in reverse order. As a local object it also restores the stage when a
// Render method returns early.
BillboardStageScope::~BillboardStageScope()
{
  render::PreRender::Get().MarkRenderStage({0, -1, false});
  render::SetCurrentRenderStage(mPrevious);
}

// --- atlas billboards

BillboardObject::BillboardObject() : SceneRenderObject("BillboardObject", render::GetMaterialAsset(kBillboardMaterialId))
{
  // The offsets must match BillboardInstance byte for byte: position at 0, atlas index at 12, four
  // floats starting with the half diagonal at 16, and colour at 32. Moving a field in the record
  // means changing this table too.
  static const std::vector<render::VertexStreamLayoutEntry> layout{{kPosition1, kFloat3, 0, 1},
                                                                    {kData0, kUInt32, 12, 1},
                                                                    {kData1, kFloat4, 16, 1},
                                                                    {kData2, kFloat4, 32, 1}};
  AddUnitQuadStream(mVertexBuffer);
  // The instance stream starts with no bytes and gets its contents from UseViewViewport, as the
  // number of billboards differs from frame to frame.
  mVertexBuffer.AddDataStream(0, sizeof(BillboardInstance), 0, false, true, layout, nullptr);
  FinishQuadBuffer(mVertexBuffer);
  mAtlas = MakeBillboardAtlas();
  // The atlas never changes, so it is bound once here instead of at each draw.
  if (material) {
    render::MaterialProperty atlas;
    atlas.tag = render::MaterialProperty::TextureRef;
    atlas.texture = mAtlas;
    material->SetProperty("c_atlas", std::move(atlas));
  }
}

void BillboardObject::AddBillboard(uint32_t atlasIndex, const float position[3], float size, const float colour[4],
                                   float angle)
{
  // One bad number drops the whole billboard without a message, before it can reach the sort or
  // the GPU.
  if (!Finite(position, 3) || !Finite(colour, 4) || !std::isfinite(size) || !std::isfinite(angle)) return;
  if (!Admit(mInstances.size(), mCapWarned, name)) return;
  // Sine and cosine are worked out once here and stored in place of the angle. A size of 2 at
  // angle 0 is stored as about 1.414, 0 and 1. The distance is not known yet and is filled in by
  // the sort.
  BillboardInstance b{{position[0], position[1], position[2]},
                      atlasIndex,
                      HalfDiagonal(size),
                      std::sin(angle),
                      std::cos(angle),
                      0.0f,
                      {colour[0], colour[1], colour[2], colour[3]}};
  mInstances.push_back(b);
}

bool BillboardObject::UseViewViewport(uint64_t view)
{
  if (!SceneRenderObject::UseViewViewport(view)) return false;
  // Nothing needs uploading for an empty list, because the draw then asks for zero instances and
  // old bytes in the stream go unread.
  if (mInstances.empty()) return true;
  SortFarToNear(mInstances);
  // The records are the GPU layout: one copy of the list.
  mVertexBuffer.UpdateStreamRaw(1, 0, mInstances.data(), mInstances.size() * sizeof(BillboardInstance), true);
  return true;
}

uint32_t BillboardObject::FillDrawArgs(const render::VertexBuffer&, render::DrawRange& range)
{
  range.first = 0;
  // Four strip vertices make one quad, repeated for each billboard in the list.
  range.count = 4;
  range.instanceCount = static_cast<uint32_t>(mInstances.size());
  range.baseVertex = 0;
  return range.count;
}

bool BillboardObject::Render()
{
  BillboardStageScope stage;
  // The destructor runs on every return, so a disabled object also drops its billboards and they
  // do not pile up until it is enabled again. Being declared after the stage scope, it runs before
  // the stage is restored.
  struct Empty {
    BillboardObject& object;
    ~Empty()
    {
      object.mInstances.clear();
      object.mCapWarned = false;
    }
  } empty{*this};
  return GenericRender(*this);
}

uint64_t BillboardObject::GetSizeInBytes() const
{
  // Counts capacity and not size, since clearing the list after each frame keeps its memory
  // allocated.
  return SceneRenderObject::GetSizeInBytes() + mVertexBuffer.GetSizeInBytes() +
         mInstances.capacity() * sizeof(BillboardInstance);
}

// --- textured billboards

BillboardTextureObject::BillboardTextureObject()
  : SceneRenderObject("BillboardTextureObject", render::GetMaterialAsset(kBillboardTextureMaterialId))
{
  AddUnitQuadStream(mVertexBuffer);
  FinishQuadBuffer(mVertexBuffer);
}

void BillboardTextureObject::AddBillboard(std::shared_ptr<render::Texture> texture, const float position[3],
                                          float size, const float colour[4], float angle)
{
  // Each billboard is drawn with its own texture, so one without a texture is ignored. The stored
  // shared pointer keeps the texture alive until Render empties the list.
  if (!texture) return;
  if (!Finite(position, 3) || !Finite(colour, 4) || !std::isfinite(size) || !std::isfinite(angle)) return;
  if (!Admit(mBillboards.size(), mCapWarned, name)) return;
  // The three values in params are the half diagonal, the sine and the cosine, which Render hands
  // to the material as they are.
  TexturedBillboard b{std::move(texture),
                      {position[0], position[1], position[2]},
                      0.0f,
                      {HalfDiagonal(size), std::sin(angle), std::cos(angle), 0.0f},
                      {colour[0], colour[1], colour[2], colour[3]}};
  mBillboards.push_back(std::move(b));
}

bool BillboardTextureObject::UseViewViewport(uint64_t view)
{
  if (!SceneRenderObject::UseViewViewport(view)) return false;
  // Only the order is prepared here. There is no instance stream to fill, since Render passes the
  // values of each billboard through material properties.
  if (!mBillboards.empty()) SortFarToNear(mBillboards);
  return true;
}

bool BillboardTextureObject::Render()
{
  BillboardStageScope stage;
  struct Empty {
    BillboardTextureObject& object;
    ~Empty()
    {
      object.mBillboards.clear();
      object.mCapWarned = false;
    }
  } empty{*this};
  if (!enabled || mBillboards.empty() || !material) return true;
  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion(name.c_str());
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  if (path && path->GetViewViewport(pre.currentView, viewport)) pre.SetViewport(viewport);
  // One draw per billboard, because texture, position and colour all sit in the material. The loop
  // relies on Draw taking up those values before the next round overwrites them. Draws cannot be
  // regrouped by texture without losing the far to near order.
  for (const TexturedBillboard& b : mBillboards) {
    render::MaterialProperty tex;
    tex.tag = render::MaterialProperty::TextureRef;
    tex.texture = b.texture;
    material->SetProperty("tex", std::move(tex));
    material->SetProperty("bbt_pos", Vec4Property(b.position[0], b.position[1], b.position[2], 0.0f));
    material->SetProperty("bbt_params", Vec4Property(b.params[0], b.params[1], b.params[2], 0.0f));
    material->SetProperty("bbt_color", Vec4Property(b.colour[0], b.colour[1], b.colour[2], b.colour[3]));
    render::DrawRange range;
    range.count = 4;
    range.instanceCount = 1;
    if (path) path->Draw(mVertexBuffer, material, range, transform);
  }
  pre.EndDebugRegion();
  // The shared material keeps no reference to the last texture.
  material->properties.erase("tex");
  return true;
}

uint64_t BillboardTextureObject::GetSizeInBytes() const
{
  return SceneRenderObject::GetSizeInBytes() + mVertexBuffer.GetSizeInBytes() +
         mBillboards.capacity() * sizeof(TexturedBillboard);
}

// --- particle quads

ParticleBillboardObject::ParticleBillboardObject()
  : SceneRenderObject("ParticleBillboardObject", render::GetMaterialAsset(kParticleBlendMaterialIds[0]))
{
  // The index into mMaterials is the blend mode. Mode 0 shares the object's own material, and a
  // slot may stay null, which the loops over the materials check for.
  mMaterials[0] = material;
  for (size_t mode = 1; mode < 5; ++mode) mMaterials[mode] = render::GetMaterialAsset(kParticleBlendMaterialIds[mode]);
  // Starts as an empty target whose invalid handle makes CopySceneDepth create the real one on
  // first use.
  mDepthCopy = std::make_unique<render::RenderTargetInfo>();
  mStreak = MakeStreakTexture();
}

ParticleBillboardObject::~ParticleBillboardObject() = default;

// Particles share a batch, and so a draw, only if texture object, blend mode and softness are all
// equal. Softness is compared exactly, so slightly different values make separate batches. The
// returned pointer holds only until the next call, since adding a batch may move the whole vector.
ParticleBatch* ParticleBillboardObject::FindOrCreateBatch(const std::shared_ptr<render::Texture>& texture,
                                                          uint8_t blendMode, float softness)
{
  if (!texture) return nullptr;
  // Done before the search so that modes of 5 and above land in the same batch as mode 0 and stay
  // inside the material array.
  if (blendMode >= 5) blendMode = 0;
  for (uint32_t i = 0; i < mActive; ++i) {
    ParticleBatch& b = mBatches[i];
    if (b.texture.get() == texture.get() && b.blendMode == blendMode && b.softness == softness) return &b;
  }
  // Slots past mActive are left from busier frames and are reused with their vertex buffer and
  // list memory. After a frame with three batches, a frame with one batch takes slot 0 and
  // allocates nothing new for it.
  if (mActive == mBatches.size()) mBatches.emplace_back();
  ParticleBatch& b = mBatches[mActive++];
  b.texture = texture;
  b.instances.clear();
  b.softness = softness;
  b.blendMode = blendMode;
  return &b;
}

void ParticleBillboardObject::AddBillboardParticle(std::shared_ptr<render::Texture> texture, uint8_t blendMode,
                                                   const float position[3], float size, const float colour[4],
                                                   float angle, const float rect[4], float softness)
{
  if (!Finite(position, 3) || !std::isfinite(size) || !Finite(colour, 4) || !std::isfinite(angle) ||
      !Finite(rect, 4) || !std::isfinite(softness))
    return;
  // The limit applies to each batch and not to the object as a whole, but the batches share one
  // warning flag.
  ParticleBatch* batch = FindOrCreateBatch(texture, blendMode, softness);
  if (!batch || !Admit(batch->instances.size(), mCapWarned, name)) return;
  batch->instances.push_back({{position[0], position[1], position[2], 0.0f},
                              {HalfDiagonal(size), std::sin(angle), std::cos(angle), 0.0f},
                              {colour[0], colour[1], colour[2], colour[3]},
                              {rect[0], rect[1], rect[2], rect[3]}});
}

void ParticleBillboardObject::AddStretchedParticle(std::shared_ptr<render::Texture> texture, uint8_t blendMode,
                                                   const float head[3], const float stretch[3], float width,
                                                   const float colour[4], const float rect[4], float softness,
                                                   float streakTail)
{
  // The tail is tested only for NaN: negative values ask for no streak, and positive infinity is
  // later clamped to 1.
  if (!Finite(head, 3) || !Finite(stretch, 3) || !std::isfinite(width) || !Finite(colour, 4) || !Finite(rect, 4) ||
      !std::isfinite(softness) || std::isnan(streakTail))
    return;
  ParticleBatch* batch = FindOrCreateBatch(texture, blendMode, softness);
  // Zero and negative widths are refused here, after the batch was looked up, so a batch may stay
  // empty; the upload and draw loops skip such batches.
  if (!batch || !(width > 0.0f) || !Admit(batch->instances.size(), mCapWarned, name)) return;
  // The record has the same shape as a plain particle but is filled differently. The stretch
  // vector is split between the fourth position value and params 1 and 2, where a plain particle
  // keeps zero, sine and cosine. The first param is the negated half width, below zero for any
  // normal width: a width of 2 gives -1.
  ParticleInstance p{{head[0], head[1], head[2], stretch[0]},
                     {-0.5f * width, stretch[1], stretch[2], 0.0f},
                     {colour[0], colour[1], colour[2], colour[3]},
                     {rect[0], rect[1], rect[2], rect[3]}};
  // A streak replaces the caller's rectangle: the first value becomes -1 and the second the tail,
  // capped at 1. A tail of 0.25 gives -1, 0.25, 0, 0, and a tail of 3 gives -1, 1, 0, 0. A
  // negative tail leaves the rectangle as passed.
  if (streakTail >= 0.0f) {
    p.rect[0] = -1.0f;
    p.rect[1] = std::min(streakTail, 1.0f);
    p.rect[2] = p.rect[3] = 0.0f;
  }
  batch->instances.push_back(p);
}

bool ParticleBillboardObject::UseViewViewport(uint64_t view)
{
  if (!SceneRenderObject::UseViewViewport(view)) return false;
  float camera[3];
  CameraPosition(camera);
  if (mActive == 0) return true;
  // Four vectors of 16 bytes each, which must follow the order position, params, colour and
  // rectangle in ParticleInstance.
  static const std::vector<render::VertexStreamLayoutEntry> layout{
    {kPosition1, kFloat4, 0, 1}, {kData1, kFloat4, 16, 1}, {kData2, kFloat4, 32, 1}, {kData3, kFloat4, 48, 1}};
  for (uint32_t i = 0; i < mActive; ++i) {
    ParticleBatch& b = mBatches[i];
    if (b.instances.empty()) continue;
    // The fourth param serves as the sort key for a moment, which saves a separate field.
    // Stretched particles are measured from their head. The sort works inside one batch only, so
    // particles of different batches are not ordered against each other.
    for (ParticleInstance& p : b.instances) p.params[3] = SquaredDistance(p.position, camera);
    std::sort(b.instances.begin(), b.instances.end(),
              [](const ParticleInstance& x, const ParticleInstance& y) { return x.params[3] > y.params[3]; });
    // Replaces the distance with the batch's softness. This has to happen after the sort and
    // before the upload, or the GPU would receive distances as softness.
    for (ParticleInstance& p : b.instances) p.params[3] = b.softness;
    // Created on first use and kept with the slot, so later frames only upload. The corners go in
    // first, which makes the instance data stream 1.
    if (!b.vertexBuffer) {
      b.vertexBuffer = std::make_unique<render::VertexBuffer>("ParticleBillboardObject_VBO" + std::to_string(i));
      AddUnitQuadStream(*b.vertexBuffer);
      b.vertexBuffer->AddDataStream(0, sizeof(ParticleInstance), 0, false, true, layout, nullptr);
      FinishQuadBuffer(*b.vertexBuffer);
    }
    b.vertexBuffer->UpdateStreamRaw(1, 0, b.instances.data(), b.instances.size() * sizeof(ParticleInstance), true);
  }
  return true;
}

// Copies the scene's depth into a texture of its own and binds it to the particle materials, so
// they can read depth while the scene target is bound for drawing. Returns false as soon as a step
// fails; Render ignores the result.
bool ParticleBillboardObject::CopySceneDepth()
{
  render::PreRender& pre = render::PreRender::Get();
  const render::RenderTargetInfo* scene = pre.scenePassState.sceneTarget;
  if (!scene) return false;
  const render::RenderTargetAttachmentInfo* depth = nullptr;
  // The bit must equal the combined depth and stencil flag exactly. If several attachments match,
  // the last one is taken.
  for (const render::RenderTargetAttachmentInfo& a : scene->attachmentInfos)
    if (a.attachmentBit == uint64_t(render::RTAttachmentFlags::DepthAndStencil)) depth = &a;
  // A layered scene target gets no copy.
  if (!depth || depth->description.layers != 1) return false;
  const render::TextureDescription& source = depth->description;
  // The copy is kept between frames and rebuilt only when the scene's depth changes size or
  // format, for instance after a resize from 1280 by 720 to 1920 by 1080.
  if (!mDepthCopy->handle.IsValid() || mCopyWidth != source.width || mCopyHeight != source.height ||
      mCopyFormat != uint32_t(source.format)) {
    *mDepthCopy = render::RenderTargetInfo();
    // The old target and texture are let go before the new ones are made. If creation fails, the
    // handle stays invalid and the next call tries again.
    mDepthTexture = render::ResourceHandle();
    render::TextureDescription d = source;
    d.usageFlags = 38;
    // The description is taken from the source so that the formats match for the blit. One level
    // without initial data is enough, as the blit fills the contents.
    d.levelCount = 1;
    d.initialData.clear();
    d.chunks.clear();
    render::ResourceHandle texture = pre.CreateTexture(d, d.format, {}, false, "Particle depth copy");
    if (!texture.IsValid()) return false;
    render::RenderTargetSize size;
    size.width = source.width;
    size.height = source.height;
    size.attachmentMask = uint64_t(render::RTAttachmentFlags::DepthAndStencil);
    *mDepthCopy = pre.CreateRenderTargetFromAttachments(size, {texture}, "Particle depth copy");
    if (!mDepthCopy->handle.IsValid()) return false;
    // Stored only once the render target exists too, so texture, target and recorded size change
    // together.
    mDepthTexture = std::move(texture);
    mCopyWidth = source.width;
    mCopyHeight = source.height;
    mCopyFormat = uint32_t(source.format);
  }
  // Made once and kept, as it does not depend on the size. Without filtering or comparison, a
  // lookup returns a stored depth and not a blend of neighbours across an edge.
  if (!mDepthSampler.IsValid()) {
    render::SamplerParams params;
    params.wrappingModeS = params.wrappingModeT = params.wrappingModeR = render::TextureWrap::ClampToEdge;
    params.filtering = render::TextureFiltering::None;
    params.maxAnisotropy = 1.0f;
    params.compareEnable = false;
    params.compareOp = render::CompareFunc::Always;
    mDepthSampler = pre.CreateSampler(params, "Particle depth copy sampler");
    if (!mDepthSampler.IsValid()) return false;
  }
  const std::array<int32_t, 4> rect = {0, 0, int32_t(mCopyWidth), int32_t(mCopyHeight)};
  if (!pre.BlitRenderTarget(scene, rect, mDepthCopy.get(), rect, uint64_t(render::RTAttachmentFlags::DepthAndStencil)))
    return false;
  // The blit involves another target, so the scene target is set again before the batches are
  // drawn.
  pre.SetRenderTarget(scene);
  const render::ResourceRef texture(mDepthTexture, nullptr), sampler(mDepthSampler, nullptr);
  // Repeated on every call because the texture may just have been recreated, and a material would
  // otherwise keep the old one.
  for (const std::shared_ptr<render::Material>& m : mMaterials)
    if (m) m->SetTexture("c_sceneDepth", texture, sampler);
  return true;
}

bool ParticleBillboardObject::Render()
{
  BillboardStageScope stage;
  // Runs on every return. Only the active slots need clearing, and the count is set to zero after
  // the loop that uses it. Textures are released, while vertex buffers and list memory stay for
  // the next frame.
  struct Reset {
    ParticleBillboardObject& object;
    ~Reset()
    {
      for (uint32_t i = 0; i < object.mActive; ++i) {
        object.mBatches[i].instances.clear();
        object.mBatches[i].texture.reset();
      }
      object.mActive = 0;
      object.mCapWarned = false;
    }
  } reset{*this};
  if (!enabled || !material || mActive == 0) return true;
  CopySceneDepth(); // without a copy the batches are drawn all the same
  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion(name.c_str());
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  if (path && path->GetViewViewport(pre.currentView, viewport)) pre.SetViewport(viewport);
  // The outer loop fixes the order of the blend modes; within one mode, batches are drawn in the
  // order they were created this frame.
  for (uint8_t mode : kDrawOrder) {
    const std::shared_ptr<render::Material>& m = mMaterials[mode];
    if (!m) continue;
    for (uint32_t i = 0; i < mActive; ++i) {
      const ParticleBatch& b = mBatches[i];
      // A missing vertex buffer means the batch was not prepared by UseViewViewport, so there is
      // nothing on the GPU to draw.
      if (b.blendMode != mode || b.instances.empty() || !b.vertexBuffer) continue;
      render::MaterialProperty tex;
      tex.tag = render::MaterialProperty::TextureRef;
      tex.texture = b.texture;
      m->SetProperty("tex", std::move(tex));
      render::DrawRange range;
      range.first = 0;
      range.count = 4;
      range.firstInstance = 0;
      range.instanceCount = static_cast<uint32_t>(b.instances.size());
      range.baseVertex = 0;
      if (path) path->Draw(*b.vertexBuffer, m, range, transform);
    }
    m->properties.erase("tex");
  }
  pre.EndDebugRegion();
  return true;
}

uint64_t ParticleBillboardObject::GetSizeInBytes() const
{
  uint64_t bytes = SceneRenderObject::GetSizeInBytes() + mBatches.capacity() * sizeof(ParticleBatch);
  // Goes over all slots and not just the active ones, since unused slots keep their buffers.
  for (const ParticleBatch& b : mBatches)
    bytes += b.instances.capacity() * sizeof(ParticleInstance) + (b.vertexBuffer ? b.vertexBuffer->GetSizeInBytes() : 0);
  return bytes;
}

// --- particle cubes

std::array<CubeVertex, 36> BuildCubeMesh()
{
  struct Face {
    float n[3], u[3], v[3];
  };
  // Each row is a normal n and two edge directions with u cross v equal to n. That gives all six
  // faces the same winding seen from outside, which face culling depends on; swapping u and v in
  // one row would turn that face inside out.
  static constexpr Face kFaces[6] = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},  {{-1, 0, 0}, {0, 0, 1}, {0, 1, 0}},
                                     {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},  {{0, -1, 0}, {1, 0, 0}, {0, 0, 1}},
                                     {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},  {{0, 0, -1}, {0, 1, 0}, {1, 0, 0}}};
  static constexpr float kCorners[6][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, -1}, {1, 1}, {-1, 1}};
  std::array<CubeVertex, 36> mesh{};
  size_t i = 0;
  for (const Face& f : kFaces)
    for (const auto& c : kCorners) {
      CubeVertex& v = mesh[i++];
      for (int k = 0; k < 3; ++k) {
        // Gives a cube of edge 1 around the origin. The first corner of the first face is (1, -1,
        // -1) * 0.5 = (0.5, -0.5, -0.5). Corners are repeated for each face because each face
        // needs its own flat normal.
        v.position[k] = (f.n[k] + c[0] * f.u[k] + c[1] * f.v[k]) * 0.5f;
        v.normal[k] = f.n[k];
      }
    }
  return mesh;
}

// The vertex buffer is not created here but in the first UseViewViewport that finds cubes, so an
// unused object costs no mesh.
ParticleCubeObject::ParticleCubeObject()
  : SceneRenderObject("ParticleCubeObject", render::GetMaterialAsset(kParticleCubeMaterialId))
{
}

void ParticleCubeObject::AddCube(const float centre[3], float edge, const float colour[4], const float rotation[4])
{
  if (!Finite(centre, 3) || !std::isfinite(edge) || !Finite(colour, 4) || !Finite(rotation, 4)) return;
  if (!Admit(mCubes.size(), mCapWarned, name)) return;
  // The edge takes only the first size value; the fourth is used for sorting. The rotation is
  // stored as passed, without being normalised.
  mCubes.push_back({{centre[0], centre[1], centre[2]},
                    {edge, 0.0f, 0.0f, 0.0f},
                    {colour[0], colour[1], colour[2], colour[3]},
                    {rotation[0], rotation[1], rotation[2], rotation[3]}});
}

bool ParticleCubeObject::UseViewViewport(uint64_t view)
{
  if (!SceneRenderObject::UseViewViewport(view)) return false;
  if (mCubes.empty()) return true;
  float camera[3];
  CameraPosition(camera);
  // The key is written through SortKey and read back as size[3] in the comparison, so both must
  // name the same float. Unlike the particles' softness, nothing replaces it before the upload.
  for (CubeInstance& c : mCubes) c.SortKey() = SquaredDistance(c.position, camera);
  std::sort(mCubes.begin(), mCubes.end(), [](const CubeInstance& a, const CubeInstance& b) {
    return a.size[3] > b.size[3];
  });
  if (!mVertexBuffer) {
    static const std::vector<render::VertexStreamLayoutEntry> mesh{{kPosition0, kFloat3, 0, 1},
                                                                  {kNormal0, kFloat3, 12, 1}};
    static const std::vector<render::VertexStreamLayoutEntry> instances{
      {kPosition1, kFloat3, 0, 1}, {kData1, kFloat4, 12, 1}, {kData2, kFloat4, 28, 1}, {kData3, kFloat4, 44, 1}};
    const std::array<CubeVertex, 36> vertices = BuildCubeMesh();
    mVertexBuffer = std::make_unique<render::VertexBuffer>("ParticleCubeObject_VBO");
    // The mesh must be added before the instances, as the upload below writes to stream 1. It is
    // uploaded once and then reused every frame.
    const uint32_t stream = mVertexBuffer->AddDataStream(sizeof vertices, sizeof(CubeVertex), 0, false, false, mesh, nullptr);
    if (stream != ~0u) mVertexBuffer->UpdateStreamRaw(stream, 0, vertices.data(), sizeof vertices, true);
    mVertexBuffer->AddDataStream(0, sizeof(CubeInstance), 0, false, true, instances, nullptr);
    mVertexBuffer->topology = kTriangleList;
    mVertexBuffer->faceCulling = 1;
  }
  mVertexBuffer->UpdateStreamRaw(1, 0, mCubes.data(), mCubes.size() * sizeof(CubeInstance), true);
  return true;
}

bool ParticleCubeObject::Render()
{
  BillboardStageScope stage;
  struct Empty {
    ParticleCubeObject& object;
    ~Empty()
    {
      object.mCubes.clear();
      object.mCapWarned = false;
    }
  } empty{*this};
  if (!enabled || !material || mCubes.empty() || !mVertexBuffer) return true;
  render::PreRender& pre = render::PreRender::Get();
  pre.BeginDebugRegion(name.c_str());
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  if (path && path->GetViewViewport(pre.currentView, viewport)) pre.SetViewport(viewport);
  render::DrawRange range;
  range.first = 0;
  // Six faces of two triangles with three vertices each, matching the list built by BuildCubeMesh.
  range.count = 36;
  range.firstInstance = 0;
  range.instanceCount = static_cast<uint32_t>(mCubes.size());
  range.baseVertex = 0;
  if (path) path->Draw(*mVertexBuffer, material, range, transform);
  pre.EndDebugRegion();
  return true;
}

uint64_t ParticleCubeObject::GetSizeInBytes() const
{
  return SceneRenderObject::GetSizeInBytes() + (mVertexBuffer ? mVertexBuffer->GetSizeInBytes() : 0) +
         mCubes.capacity() * sizeof(CubeInstance);
}

// --- sphere sprites

ExpiringInstanceObject::ExpiringInstanceObject(std::string objectName, std::shared_ptr<render::Material> objectMaterial)
  : SceneRenderObject(std::move(objectName), std::move(objectMaterial)), mVertexBuffer(name + "_VBO")
{
}

// The lifetime counts successful UseViewViewport calls. A sphere with lifetime 1 survives the next
// call and is gone after the one following it; with 0 or less it is removed before it is ever
// uploaded.
void ExpiringInstanceObject::AddSphere(const float position[3], float size, const float colour[4], uint8_t shade,
                                       int32_t lifetime)
{
  if (!Finite(position, 3) || !Finite(colour, 4) || !std::isfinite(size)) return;
  if (!Admit(size_t(std::max<int64_t>(mActive, 0)), mCapWarned, name)) return;
  // Any nonzero shade is stored as 1, so the GPU sees only 0 or 1.
  const SphereInstance s{{position[0], position[1], position[2]}, size, {colour[0], colour[1], colour[2], colour[3]},
                         shade ? 1u : 0u};
  if (mActive < 0) mActive = 0;
  // Entries from mActive onwards have expired and are overwritten first; the vectors grow only
  // when none is left. Both must be written together, since a sphere and its lifetime share an
  // index.
  if (size_t(mActive) < mPool.size()) {
    mPool[size_t(mActive)] = s;
    mLifetimes[size_t(mActive)] = lifetime;
  } else {
    mPool.push_back(s);
    mLifetimes.push_back(lifetime);
  }
  ++mActive;
}

bool ExpiringInstanceObject::UseViewViewport(uint64_t view)
{
  if (!SceneRenderObject::UseViewViewport(view)) return false;
  // Reset here and not in Render, because Render does not empty this pool and so has no cleanup
  // step.
  mCapWarned = false;
  if (mActive <= 0) {
    mActive = 0;
    return true;
  }
  // Closes the gaps in place and keeps the order. Lifetimes 2, 0, 1 become 1, 0 with mActive at 2:
  // the first and third spheres stay, the third moving to slot 1. The write index never passes the
  // read index, so no unread entry is overwritten.
  size_t write = 0;
  for (size_t i = 0; i < size_t(mActive); ++i) {
    if (mLifetimes[i] <= 0) continue;
    const int32_t left = mLifetimes[i] - 1;
    if (write != i) mPool[write] = mPool[i];
    mLifetimes[write] = left;
    ++write;
  }
  mActive = int64_t(write);
  return true;
}

uint64_t ExpiringInstanceObject::GetSizeInBytes() const
{
  return SceneRenderObject::GetSizeInBytes() + mVertexBuffer.GetSizeInBytes() +
         mPool.capacity() * sizeof(SphereInstance) + mLifetimes.capacity() * sizeof(int32_t);
}

// The kind selects only the material; both kinds use the same quad, record layout and countdown.
SphereSpriteObject::SphereSpriteObject(Kind kind, std::string objectName)
  : ExpiringInstanceObject(std::move(objectName), render::GetMaterialAsset(kind == Kind::Billboard
                                                                             ? kBillboardSphereMaterialId
                                                                             : kPointSpriteSphereMaterialId))
{
  // Position at 0, size at 12, colour at 16 and the shade flag at 32 must match SphereInstance.
  static const std::vector<render::VertexStreamLayoutEntry> layout{
    {kPosition1, kFloat3, 0, 1}, {kData0, kFloat, 12, 1}, {kColor0, kFloat4, 16, 1}, {kData1, kUInt32, 32, 1}};
  AddUnitQuadStream(mVertexBuffer);
  mVertexBuffer.AddDataStream(0, sizeof(SphereInstance), 0, false, true, layout, nullptr);
  FinishQuadBuffer(mVertexBuffer);
}

bool SphereSpriteObject::UseViewViewport(uint64_t view)
{
  if (!ExpiringInstanceObject::UseViewViewport(view)) return false;
  // The base call has already removed expired spheres, so only the live front of the pool is
  // uploaded. They go up in pool order, without sorting by distance.
  if (mActive > 0) mVertexBuffer.UpdateStreamRaw(1, 0, mPool.data(), size_t(mActive) * sizeof(SphereInstance), true);
  return true;
}

// Leaves the pool untouched, so the same spheres can be drawn again next frame, and opens no
// billboard stage.
bool SphereSpriteObject::Render() { return GenericRender(*this); }

uint32_t SphereSpriteObject::FillDrawArgs(const render::VertexBuffer&, render::DrawRange& range)
{
  range.first = 0;
  range.count = 4;
  // Uses mActive and not the pool's size, because the entries behind it are expired leftovers.
  range.instanceCount = static_cast<uint32_t>(mActive);
  range.baseVertex = 0;
  return range.count;
}

} // namespace ke::studio
