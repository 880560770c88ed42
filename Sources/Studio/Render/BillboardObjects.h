// The studio's immediate-mode camera-facing quads, filled for one frame by client scripts
// and the client's particle drawing: BillboardObject (cells of the built-in atlas, one
// instanced draw), BillboardTextureObject (one Texture asset per quad, one draw each),
// ParticleBillboardObject (textured and stretched particle quads in batches by texture,
// blend mode and softness), ParticleCubeObject and SphereSpriteObject (shaded spheres with
// a lifetime counted in preparations). All share the unit quad stream and, except the
// spheres, draw in the "Billboards" render stage.
//
// Safe form: the client scripts and particle systems that feed them come from a server, so
// each object takes at most kMaxInstances instances per frame (per batch for the particle
// quads; later ones are dropped with one warning per frame) and drops instances whose
// numbers are not finite.
#pragma once

#include "Core/Guid.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace ke::render {
class Texture;
struct RenderTargetInfo;
} // namespace ke::render

namespace ke::studio {

inline constexpr Guid kBillboardMaterialId{0x2f34b57ae36daac9ull, 0x5b5b5ea2712fd9ffull};
inline constexpr Guid kBillboardTextureMaterialId{0x8959cf2c333d413aull, 0x97affe2ce1fa2363ull};
inline constexpr Guid kBillboardSphereMaterialId{0xf25f151cf37ad0b7ull, 0xc66a92b3824cc488ull};
inline constexpr Guid kPointSpriteSphereMaterialId{0x2f9d17cd842a6b16ull, 0xece8e1a2a5a8af8cull};
inline constexpr Guid kParticleCubeMaterialId{0xadcb6a389bf94e0cull, 0x812d961611bce612ull};
// The particle quads' materials by blend mode: Alpha, Additive, Premultiplied, Screen,
// Multiply.
inline constexpr Guid kParticleBlendMaterialIds[5] = {{0x7c51b118669d4e61ull, 0x8e5ed1b8b1aae68aull},
                                                      {0x38ef54ce6176418cull, 0x9fb1e58c3b09d07cull},
                                                      {0x8b3516d391324593ull, 0xa9d33b68f61a2582ull},
                                                      {0xa25a35629ddf4857ull, 0x808d76a663b24557ull},
                                                      {0x064e3d0d2ef7406eull, 0xabb3e71799149e7dull}};

inline constexpr size_t kMaxInstances = size_t(1) << 20;
inline constexpr uint32_t kBillboardsRenderStage = 21;

// The built-in atlas: 4 x 4 cells of 16 x 16 texels, each one flat colour (RGBA bytes),
// cell i in column i mod 4 and row i div 4 from the first texel row.
inline constexpr uint8_t kBillboardAtlasColours[16][4] = {
  {255, 255, 255, 255}, {255, 0, 0, 255},   {0, 255, 0, 255},     {0, 0, 255, 255},
  {255, 255, 0, 255},   {255, 0, 255, 255}, {0, 255, 255, 255},   {255, 128, 0, 255},
  {128, 0, 255, 255},   {0, 128, 64, 255},  {128, 64, 0, 255},    {255, 128, 192, 255},
  {64, 64, 64, 255},    {128, 128, 255, 255}, {192, 255, 128, 255}, {32, 0, 96, 255}};
std::shared_ptr<render::Texture> MakeBillboardAtlas();
// The built-in streak: white, its alpha falling from the middle row to both long edges
// (kStreakWidth x kStreakHeight texels, u along the streak, v across it).
inline constexpr uint32_t kStreakWidth = 4, kStreakHeight = 16;
std::shared_ptr<render::Texture> MakeStreakTexture();

// Stream 0 of every quad buffer: the corners (1, -1), (1, 1), (-1, -1), (-1, 1), drawn as
// a strip from both sides unless the material's effect says otherwise.
void AddUnitQuadStream(render::VertexBuffer& buffer);

// The "Billboards" stage for the draws of one Render: a marker on entry, the closing marker
// and the thread's previous stage on every way out.
class BillboardStageScope {
public:
  BillboardStageScope();
  ~BillboardStageScope();
  BillboardStageScope(const BillboardStageScope&) = delete;
  BillboardStageScope& operator=(const BillboardStageScope&) = delete;

private:
  uint32_t mPrevious;
};

struct BillboardInstance {
  float position[3];
  uint32_t atlasIndex;
  float halfDiagonal;
  float sine;
  float cosine;
  float sortKey;
  float colour[4];
};
static_assert(sizeof(BillboardInstance) == 48);
static_assert(offsetof(BillboardInstance, atlasIndex) == 12 && offsetof(BillboardInstance, halfDiagonal) == 16 &&
              offsetof(BillboardInstance, sine) == 20 && offsetof(BillboardInstance, cosine) == 24 &&
              offsetof(BillboardInstance, sortKey) == 28 && offsetof(BillboardInstance, colour) == 32);

class BillboardObject final : public SceneRenderObject {
public:
  BillboardObject();
  // angle in radians; size is the quad's world diameter.
  void AddBillboard(uint32_t atlasIndex, const float position[3], float size, const float colour[4], float angle);
  bool UseViewViewport(uint64_t view) override;
  bool PrepareView(uint32_t view) { return UseViewViewport(view); }
  bool Render() override;
  uint32_t FillDrawArgs(const render::VertexBuffer& vertexBuffer, render::DrawRange& range) override;
  render::VertexBuffer* GetVertexBuffer() override { return mInstances.empty() ? nullptr : &mVertexBuffer; }
  uint64_t GetSizeInBytes() const override;

  const std::vector<BillboardInstance>& GetInstances() const { return mInstances; }

private:
  render::VertexBuffer mVertexBuffer{"BillboardObject_VBO"};
  std::shared_ptr<render::Texture> mAtlas;
  std::vector<BillboardInstance> mInstances;
  bool mCapWarned = false;
};

struct TexturedBillboard {
  std::shared_ptr<render::Texture> texture;
  float position[3];
  float sortKey;
  float params[4]; // half diagonal, sine, cosine, 0
  float colour[4];
};

class BillboardTextureObject final : public SceneRenderObject {
public:
  BillboardTextureObject();
  // Nothing for an empty texture.
  void AddBillboard(std::shared_ptr<render::Texture> texture, const float position[3], float size,
                    const float colour[4], float angle);
  bool UseViewViewport(uint64_t view) override;
  bool PrepareView(uint32_t view) { return UseViewViewport(view); }
  bool Render() override;
  render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
  uint64_t GetSizeInBytes() const override;

  const std::vector<TexturedBillboard>& GetBillboards() const { return mBillboards; }

private:
  render::VertexBuffer mVertexBuffer{"BillboardTextureObject_VBO"};
  std::vector<TexturedBillboard> mBillboards;
  bool mCapWarned = false;
};

// Four vectors as the GPU reads them (stream 1 of a batch's buffer):
//  billboard: (position, 0), (half diagonal, sine, cosine, key), colour, texture rectangle;
//  stretched: (head, stretch x), (-width / 2, stretch y, stretch z, key), colour, texture
//             rectangle or (-1, streak tail, 0, 0) for the built-in streak.
// The key (offset 28) is the squared camera distance until the batch is sorted and the
// batch's softness after.
struct ParticleInstance {
  float position[4];
  float params[4];
  float colour[4];
  float rect[4];
};
static_assert(sizeof(ParticleInstance) == 64);
static_assert(offsetof(ParticleInstance, params) == 16 && offsetof(ParticleInstance, colour) == 32 &&
              offsetof(ParticleInstance, rect) == 48);

struct ParticleBatch {
  std::shared_ptr<render::Texture> texture;
  uint8_t blendMode = 0;
  float softness = 0.0f;
  std::vector<ParticleInstance> instances;
  std::unique_ptr<render::VertexBuffer> vertexBuffer; // "ParticleBillboardObject_VBO{index}"
};

// The client's 'Billboard' and 'Stretched' particles: batches by (texture, blend mode,
// softness), each sorted far-to-near and drawn instanced from its own buffer, the blend
// modes in the order Alpha, Premultiplied, Multiply, Screen, Additive. The shaders fade a
// quad where it meets the scene behind it, reading a copy of the scene's depth.
class ParticleBillboardObject final : public SceneRenderObject {
public:
  static constexpr uint8_t kDrawOrder[5] = {0, 2, 4, 3, 1};

  ParticleBillboardObject();
  ~ParticleBillboardObject() override;
  // angle in radians; rect is (u offset, v offset, u size, v size); softness in metres.
  void AddBillboardParticle(std::shared_ptr<render::Texture> texture, uint8_t blendMode, const float position[3],
                            float size, const float colour[4], float angle, const float rect[4], float softness);
  // A quad from head along stretch, width wide. A streak tail of 0 or more draws the
  // built-in streak shape (the tail fading by min(tail, 1)) instead of the rectangle.
  void AddStretchedParticle(std::shared_ptr<render::Texture> texture, uint8_t blendMode, const float head[3],
                            const float stretch[3], float width, const float colour[4], const float rect[4],
                            float softness, float streakTail);
  // This frame's batch for the combination, opened (reusing a stored one) when there is
  // none; null for an empty texture. Blend modes past 4 read as 0.
  ParticleBatch* FindOrCreateBatch(const std::shared_ptr<render::Texture>& texture, uint8_t blendMode,
                                   float softness);
  bool UseViewViewport(uint64_t view) override;
  bool PrepareView(uint32_t view) { return UseViewViewport(view); }
  bool Render() override;
  render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
  uint64_t GetSizeInBytes() const override;

  // The texture 'Stretched' systems without one of their own are drawn with.
  const std::shared_ptr<render::Texture>& GetStreakTexture() const { return mStreak; }
  const std::vector<ParticleBatch>& GetBatches() const { return mBatches; }
  uint32_t GetActiveBatchCount() const { return mActive; }
  const std::shared_ptr<render::Material>& GetBlendMaterial(uint8_t mode) const { return mMaterials[mode % 5]; }
  const render::RenderTargetInfo& GetDepthCopy() const { return *mDepthCopy; }
  const render::ResourceHandle& GetDepthCopySampler() const { return mDepthSampler; }

private:
  // The scene's depth into the copy target, bound as "c_sceneDepth" of every blend
  // material; false (the last binding kept) when there is nothing to copy or it fails.
  bool CopySceneDepth();

  std::vector<ParticleBatch> mBatches;
  std::array<std::shared_ptr<render::Material>, 5> mMaterials;
  std::unique_ptr<render::RenderTargetInfo> mDepthCopy;
  render::ResourceHandle mDepthSampler;
  render::ResourceHandle mDepthTexture;
  uint32_t mCopyWidth = 0, mCopyHeight = 0, mCopyFormat = 0;
  uint32_t mActive = 0;
  std::shared_ptr<render::Texture> mStreak;
  bool mCapWarned = false;
};

struct CubeInstance {
  float position[3];
  float size[4]; // edge length, 0, 0, sort key
  float colour[4];
  float rotation[4]; // quaternion x, y, z, w
  float& SortKey() { return size[3]; }
};
static_assert(sizeof(CubeInstance) == 60);
static_assert(offsetof(CubeInstance, size) == 12 && offsetof(CubeInstance, colour) == 28 &&
              offsetof(CubeInstance, rotation) == 44);

struct CubeVertex {
  float position[3];
  float normal[3];
};
static_assert(sizeof(CubeVertex) == 24);

// The unit cube (edge 1, centred on the origin) as 36 triangle-list vertices, faces +X, -X,
// +Y, -Y, +Z, -Z, each wound counter-clockwise seen from outside.
std::array<CubeVertex, 36> BuildCubeMesh();

// Particles drawn as turned, face-lit cubes: one instanced draw of the unit cube, in the
// "Billboards" stage. The vertex buffer is made on the first preparation that has cubes.
class ParticleCubeObject final : public SceneRenderObject {
public:
  ParticleCubeObject();
  // edge is the cube's edge length; rotation a quaternion (x, y, z, w).
  void AddCube(const float centre[3], float edge, const float colour[4], const float rotation[4]);
  bool UseViewViewport(uint64_t view) override;
  bool PrepareView(uint32_t view) { return UseViewViewport(view); }
  bool Render() override;
  render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
  uint64_t GetSizeInBytes() const override;

  const std::vector<CubeInstance>& GetCubes() const { return mCubes; }
  const render::VertexBuffer* GetCubeBuffer() const { return mVertexBuffer.get(); }

private:
  std::vector<CubeInstance> mCubes;
  std::unique_ptr<render::VertexBuffer> mVertexBuffer;
  bool mCapWarned = false;
};

struct SphereInstance {
  float position[3];
  float size;
  float colour[4];
  uint32_t shade;
};
static_assert(sizeof(SphereInstance) == 36);
static_assert(offsetof(SphereInstance, size) == 12 && offsetof(SphereInstance, colour) == 16 &&
              offsetof(SphereInstance, shade) == 32);

// The pool of instances with lifetimes counted in preparations; entries behind the active
// count are kept for reuse.
class ExpiringInstanceObject : public SceneRenderObject {
public:
  ExpiringInstanceObject(std::string objectName, std::shared_ptr<render::Material> objectMaterial);
  void AddSphere(const float position[3], float size, const float colour[4], uint8_t shade, int32_t lifetime);
  // The viewport, then one step of every live lifetime; expired entries are dropped in order.
  bool UseViewViewport(uint64_t view) override;
  render::VertexBuffer* GetVertexBuffer() override { return mActive > 0 ? &mVertexBuffer : nullptr; }
  uint64_t GetSizeInBytes() const override;

  int64_t GetActiveCount() const { return mActive; }
  const std::vector<SphereInstance>& GetPool() const { return mPool; }
  const std::vector<int32_t>& GetLifetimes() const { return mLifetimes; }

protected:
  render::VertexBuffer mVertexBuffer;
  std::vector<SphereInstance> mPool;
  std::vector<int32_t> mLifetimes;
  int64_t mActive = 0;
  bool mCapWarned = false;
};

class SphereSpriteObject final : public ExpiringInstanceObject {
public:
  enum class Kind { Billboard, PointSprite };
  SphereSpriteObject(Kind kind, std::string objectName);
  bool UseViewViewport(uint64_t view) override;
  bool PrepareView(uint32_t view) { return UseViewViewport(view); }
  bool Render() override;
  uint32_t FillDrawArgs(const render::VertexBuffer& vertexBuffer, render::DrawRange& range) override;
};

} // namespace ke::studio
