// ke::scene::Mesh (704): geometry scripts build at run time (vertices, 32-bit indices, a
// topology), a material link, three render flags and the GPU vertex buffer it owns and
// fills on demand. Only the topology and the flags persist; the legacy MeshRenderer
// (705) records fold their flags into the object's first Mesh.
#pragma once

#include "Core/AssetLink.h"
#include "Core/KETypeHandlers.h"
#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Render/PreRender/RenderEnums.h"
#include "Scene/Component.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace ke::render {
class Material;
class VertexBuffer;
struct VertexStreamLayoutEntry;
} // namespace ke::render

namespace ke::scene {

class Shape;

// The vertex as the GPU receives it.
struct MeshVertex
{
  float position[3];
  float uv[2];
  uint8_t color[4];
  float normal[3];
};
static_assert(sizeof(MeshVertex) == 36);

// Colour channel to byte: x 255, truncated, low eight bits. NaN and values outside the
// 32-bit integer range give 0 rather than an undefined conversion.
uint8_t MeshColorByte(float channel);

class BoxShape;
class SphereShape;
class CapsuleShape;
class CylinderShape;
class PolygonShape;
class PolyhedronShape;

// Up to three 2-D profiles (h along the axis, r from it) that the round builders revolve.
struct ProfileSet
{
  static constexpr int kMaxPoints = 64;
  struct Profile
  {
    TVector2<float> points[kMaxPoints];
    int count = 0;
    void Add(float h, float r)
    {
      if (count < kMaxPoints) points[count++] = {h, r};
    }
  };
  Profile profiles[3];
  int count = 0;
};

// False when the axis is too short; otherwise normalises it and gives a unit perpendicular.
bool MakeAxisFrame(TVector3<float>& axis, TVector3<float>& perpendicular);
// Signed distance from a profile-plane point to the 2-D round cone of the discs ra at the
// origin and rb at (len, 0) and their outer tangents; negative inside.
float RoundConeDistance2D(float len, float ra, float rb, const TVector2<float>& p);

// The geometry every Mesh holds.
class MeshDataBuilder
{
public:
  static constexpr float kEmptyMin = 3.4028235e38f;
  static constexpr float kEmptyMax = -3.4028235e38f;

  uint32_t AddVertex(const TVector3<float>& pos);
  uint32_t AddVertex(const TVector3<float>& pos, const TVector2<float>& uv);
  uint32_t AddVertex(const TVector3<float>& pos, const TVector2<float>& uv, const Colorf& color);
  uint32_t AddVertex(const TVector3<float>& pos, const Colorf& color);
  uint32_t AddVertex(const TVector3<float>& pos, const TVector2<float>& uv, const Colorf& color,
                     const TVector3<float>& normal);
  void AddIndex(uint32_t a) { indices.push_back(a); }
  void AddIndex(uint32_t a, uint32_t b) { indices.insert(indices.end(), {a, b}); }
  void AddIndex(uint32_t a, uint32_t b, uint32_t c) { indices.insert(indices.end(), {a, b, c}); }
  void ResetGeometry();
  // The shape's geometry in colour, after what the builder holds; an empty holder or an
  // unknown kind adds nothing. The shape builders throw std::runtime_error on bad shapes.
  void AddShapeGeometry(const std::shared_ptr<Shape>& shape, const Colorf& color);
  void AddShape(const std::shared_ptr<Shape>& shape, const Colorf& color) { AddShapeGeometry(shape, color); }
  void AddBox(const BoxShape& box, const Colorf& color);
  void AddSphere(const SphereShape& sphere, const Colorf& color);
  void AddCapsule(const CapsuleShape& capsule, const Colorf& color);
  void AddCylinder(const CylinderShape& cylinder, const Colorf& color);
  void AddPolygon(const PolygonShape& polygon, const Colorf& color);
  void AddPolyhedron(const PolyhedronShape& polyhedron, const Colorf& color);
  void AddRevolvedProfiles(const ProfileSet& set, int segments, const TVector3<float>& origin,
                           const TVector3<float>& axis, const TVector3<float>& perpendicular, const Colorf& color,
                           bool inverted);
  uint64_t GetGeometryBytes() const { return 80 + 36 * vertices.size() + 4 * indices.size(); }
  uint64_t GetMemorySize() const { return GetGeometryBytes(); }
  bool HasValidBounds() const
  {
    return boundsMax[0] >= boundsMin[0] && boundsMax[1] >= boundsMin[1] && boundsMax[2] >= boundsMin[2];
  }

  float boundsMin[3] = {kEmptyMin, kEmptyMin, kEmptyMin};
  float boundsMax[3] = {kEmptyMax, kEmptyMax, kEmptyMax};
  std::vector<MeshVertex> vertices;
  std::vector<uint32_t> indices;
  render::PrimitiveTopology topology = render::PrimitiveTopology::Triangles;

private:
  uint32_t Append(const TVector3<float>& pos, const float (&uv)[2], const uint8_t (&color)[4]);
  void AddSphereAt(const TVector3<float>& pos, float radius, const Colorf& color);

};

class Mesh : public Component
{
public:
  static constexpr uint16_t kType = 704;
  static constexpr uint16_t kVersion = 2;
  static constexpr uint32_t Enabled = 1;
  static constexpr uint32_t CastShadow = 2;
  static constexpr uint32_t ReceiveShadow = 4;

  struct Bounds
  {
    float min[3] = {0, 0, 0};
    float max[3] = {0, 0, 0};
  };

  Mesh();
  ~Mesh() override;

  uint16_t GetType() const override { return kType; }
  bool IsOnePerObject() const override { return false; }
  void PushToLua(lua_State* L) const override;
  void OnDestroy() override;
  void CollectAssetIds(AssetIdSet& ids) const override { ids.insert(mMaterial.mId); }
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
  uint64_t GetMemoryFootprint() const override;

  std::shared_ptr<render::Material> GetMaterial();
  void UpdateWorldBounds();
  const Bounds& GetWorldBounds() const { return mWorldBounds; }
  void SetIndexedBounds(const Bounds& b) { mIndexedBounds = b; }
  const Bounds& GetIndexedBounds() const { return mIndexedBounds; }
  // Brings the GPU copy up to date; false (still dirty) when a stream update failed.
  bool Upload();
  void SetResourceUsage(render::ResourceUsage usage);
  render::ResourceUsage GetResourceUsage() const;
  render::PrimitiveTopology GetTopology() const { return mGeometry.topology; }
  void SetTopology(render::PrimitiveTopology t) { mGeometry.topology = t; }
  uint32_t GetVertexCount() const { return static_cast<uint32_t>(mGeometry.vertices.size()); }
  uint32_t GetIndexCount() const { return static_cast<uint32_t>(mGeometry.indices.size()); }
  void MarkGeometryChanged();
  void CollectAssets(KEAssetLinkSet& links) const { links.insert(mMaterial); }
  // Empties the link; it still expects a Material.
  void ClearMaterial();
  const render::VertexBuffer* GetVertexBuffer() const { return mVertexBuffer.get(); }
  bool IsDirty() const { return mDirty; }

  // The flags word of a legacy MeshRenderer record or tree node.
  static uint32_t ReadLegacyRendererRecord(XFile& file);
  static uint32_t XSerLegacyRenderer(XNode& node);
  // The fan as a triangle list (indices when the mesh has them, else vertex order).
  std::vector<uint32_t> BuildFanTriangleList() const;
  // The shared attribute list of the data stream.
  static const std::vector<render::VertexStreamLayoutEntry>& VertexLayout();

  static void LuaReg(lua_State* L);

  AssetLink mMaterial;
  uint16_t mSortKey1 = 16384;
  uint16_t mSortKey2 = 16384;
  uint32_t mRenderFlags = 7;
  Bounds mWorldBounds;
  int32_t mStaticBatch = -1;
  uint32_t mBatchEligibility = 0; // frames unchanged (scene state)
  uint8_t mQueued = 0;
  MeshDataBuilder mGeometry;
  std::unique_ptr<render::VertexBuffer> mVertexBuffer;
  bool mDirty = false;
  uint32_t mConsecutiveUploads = 0;
  Bounds mIndexedBounds;
  uint64_t mQueryStamp = 0; // the mesh index's last query that reported it

private:
  void CreateBuffer();
  void CreateStreams(render::ResourceUsage usage);
  bool UploadIndices(const std::vector<uint32_t>& indices);
  bool mIndexFaultLogged = false;
};

} // namespace ke::scene
