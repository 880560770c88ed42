// The mesh component: geometry builder, upload into its vertex buffer, world bounds,
// records, tree form and the legacy MeshRenderer fold-in.
#include "Scene/Mesh.h"
#include "Scene/MeshIndex.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Shape.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <cmath>

namespace ke::scene {

using render::PrimitiveTopology;
using render::ResourceUsage;

uint8_t MeshColorByte(float channel)
{
  // Nothing is clamped: 0.5 gives 127.5 and then 127, 2.0 gives 510 and then 254, and -1.0 gives
  // -255 and then 1. Double is used because float cannot hold the limits below exactly; the lower
  // one lies one past the smallest int32 since truncation goes towards zero.
  const double v = double(channel) * 255.0;
  // Negated test so NaN falls out too.
  if (!(v > -2147483649.0 && v < 2147483648.0)) return 0;
  // The step through int32_t is what makes negative values defined, as converting a negative
  // double straight to an unsigned type is not.
  return static_cast<uint8_t>(static_cast<uint32_t>(static_cast<int32_t>(v)));
}

// --- MeshDataBuilder ----------------------------------------------------------------

uint32_t MeshDataBuilder::Append(const TVector3<float>& pos, const float (&uv)[2], const uint8_t (&color)[4])
{
  // The normal defaults to +Y; only the AddVertex overload that takes a normal replaces it.
  MeshVertex v{{pos.x, pos.y, pos.z}, {uv[0], uv[1]}, {color[0], color[1], color[2], color[3]}, {0.0f, 1.0f, 0.0f}};
  vertices.push_back(v);
  const float p[3] = {pos.x, pos.y, pos.z};
  for (int i = 0; i < 3; ++i) {
    // std::min and std::max keep their first argument when the comparison fails, so a NaN
    // coordinate leaves the bounds as they were.
    boundsMin[i] = std::min(boundsMin[i], p[i]);
    boundsMax[i] = std::max(boundsMax[i], p[i]);
  }
  return static_cast<uint32_t>(vertices.size() - 1);
}

namespace {

constexpr uint8_t kWhite[4] = {255, 255, 255, 255};
constexpr float kNoUv[2] = {0.0f, 0.0f};

// A function cannot return an array, so this wraps the four bytes. Append copies them before the
// temporary ends with the full expression.
struct ColorBytes
{
  uint8_t b[4];
};

ColorBytes ToBytes(const Colorf& c)
{
  return {{MeshColorByte(c.r), MeshColorByte(c.g), MeshColorByte(c.b), MeshColorByte(c.a)}};
}

} // namespace

uint32_t MeshDataBuilder::AddVertex(const TVector3<float>& pos) { return Append(pos, kNoUv, kWhite); }

uint32_t MeshDataBuilder::AddVertex(const TVector3<float>& pos, const TVector2<float>& uv)
{
  return Append(pos, {uv.x, uv.y}, kWhite);
}

uint32_t MeshDataBuilder::AddVertex(const TVector3<float>& pos, const TVector2<float>& uv, const Colorf& color)
{
  return Append(pos, {uv.x, uv.y}, ToBytes(color).b);
}

uint32_t MeshDataBuilder::AddVertex(const TVector3<float>& pos, const Colorf& color)
{
  return Append(pos, kNoUv, ToBytes(color).b);
}

uint32_t MeshDataBuilder::AddVertex(const TVector3<float>& pos, const TVector2<float>& uv, const Colorf& color,
                                    const TVector3<float>& normal)
{
  const uint32_t i = Append(pos, {uv.x, uv.y}, ToBytes(color).b);
  // Append has just pushed this vertex, so back() is the one whose default normal has to be
  // replaced.
  float* n = vertices.back().normal;
  n[0] = normal.x;
  n[1] = normal.y;
  n[2] = normal.z;
  return i;
}

void MeshDataBuilder::ResetGeometry()
{
  vertices.clear();
  indices.clear();
  // The inverted limits make HasValidBounds false while there are no vertices, and let the first
  // vertex set both ends. The topology is left as it is.
  std::fill(std::begin(boundsMin), std::end(boundsMin), kEmptyMin);
  std::fill(std::begin(boundsMax), std::end(boundsMax), kEmptyMax);
}


// --- Mesh ---------------------------------------------------------------------------

Mesh::Mesh() : mMaterial("Material") {}

Mesh::~Mesh()
{
  // The object is still a Mesh while this body runs, so a virtual call made from DestroyBase
  // reaches Mesh's overrides; from the base class's destructor it would not.
  if (!mDestroyed) DestroyBase();
  ClearMaterial();
  mGeometry.ResetGeometry();
  mVertexBuffer.reset();
}

void Mesh::OnDestroy()
{
  // Whatever path destroys it, the index must not keep its address.
  if (mScene && mScene->GetMeshIndex()) mScene->GetMeshIndex()->Remove(this);
  // Comes after the index removal, which needs mScene to be still set.
  Component::OnDestroy();
  ClearMaterial();
}

void Mesh::ClearMaterial()
{
  // AssetLink::Reset drops the expected type as well.
  mMaterial.Reset();
  mMaterial.mType = KETYPE_Material;
}

const std::vector<render::VertexStreamLayoutEntry>& Mesh::VertexLayout()
{
  using C = render::GfxVertexComponent;
  using F = render::GfxVertexComponentFormat;
  // A function-local static: initialised once, thread-safe, read-only afterwards.
  static const std::vector<render::VertexStreamLayoutEntry> layout = [] {
    std::vector<render::VertexStreamLayoutEntry> l;
    uint32_t offset = 0;
    // The order must follow MeshVertex's members. Their sizes of 12, 8, 4 and 12 bytes give the
    // offsets 0, 12, 20 and 24 and end at the struct's 36 bytes.
    for (auto [c, f] : {std::pair{C::Position0, F::FloatVec3}, std::pair{C::TexCoord0, F::FloatVec2},
                        std::pair{C::Color0, F::UInt8Vec4}, std::pair{C::Normal0, F::FloatVec3}}) {
      l.push_back({uint32_t(c), uint32_t(f), offset, 1});
      offset += render::VertexFormatSize(f);
    }
    return l;
  }();
  return layout;
}

std::shared_ptr<render::Material> Mesh::GetMaterial()
{
  Asset* asset = mMaterial.GetAsset();
  if (!asset) return nullptr;
  return render::GetMaterialOfAsset(*asset);
}

void Mesh::UpdateWorldBounds()
{
  // The box starts inverted and is only ever grown, so the fallbacks below add to what the
  // geometry gave and do not replace it.
  Bounds b;
  std::fill(std::begin(b.min), std::end(b.min), MeshDataBuilder::kEmptyMin);
  std::fill(std::begin(b.max), std::end(b.max), MeshDataBuilder::kEmptyMax);
  auto extend = [&](const TVector3<float>& p) {
    const float v[3] = {p.x, p.y, p.z};
    for (int i = 0; i < 3; ++i) {
      b.min[i] = std::min(b.min[i], v[i]);
      b.max[i] = std::max(b.max[i], v[i]);
    }
  };
  // Stricter than HasValidBounds: a flat box fails here. An unrotated, unscaled quad at z = 0
  // keeps its x and y extent if larger than the unit cube's, and gains z from -0.5 to 0.5 around
  // the object.
  auto strictlyValid = [&] { return b.max[0] > b.min[0] && b.max[1] > b.min[1] && b.max[2] > b.min[2]; };
  Object* o = GetObject();
  if (o && !o->mDestroyed) {
    Transform* t = o->GetTransform();
    auto toWorld = [&](const TVector3<float>& p) { return t ? t->LocalToWorld(p) : p; };
    if (mGeometry.HasValidBounds()) {
      for (int i = 0; i < 8; ++i) {
        // A set bit takes the minimum on its axis, so i = 5 is min x, max y, min z. All eight
        // corners are needed because a rotation can make a different one the extreme.
        const float x = (i & 1) ? mGeometry.boundsMin[0] : mGeometry.boundsMax[0];
        const float y = (i & 2) ? mGeometry.boundsMin[1] : mGeometry.boundsMax[1];
        const float z = (i & 4) ? mGeometry.boundsMin[2] : mGeometry.boundsMax[2];
        extend(toWorld({x, y, z}));
      }
    }
    if (!strictlyValid()) {
      extend(toWorld({-0.5f, -0.5f, -0.5f}));
      extend(toWorld({0.5f, 0.5f, 0.5f}));
    }
  }
  // Without a live object the box becomes -0.1 to 0.1 about the world origin. After this step the
  // box has extent on all three axes, so IsEmptyBounds is false for it.
  if (!strictlyValid()) {
    extend({-0.1f, -0.1f, -0.1f});
    extend({0.1f, 0.1f, 0.1f});
  }
  mWorldBounds = b;
}

void Mesh::MarkGeometryChanged()
{
  // This only marks the GPU copy as stale and tells the scene; the data is sent by the next
  // Upload.
  mDirty = true;
  if (mObject && mScene) mScene->InvalidateObjectMeshes(mObject.get());
}

void Mesh::CreateBuffer()
{
  mVertexBuffer = std::make_unique<render::VertexBuffer>("VB " + (mObject ? mObject->mName : std::string()));
}

void Mesh::CreateStreams(ResourceUsage usage)
{
  // Both streams are created without data and with the same usage, which is why GetResourceUsage
  // can read the index stream alone.
  mVertexBuffer->AddDataStream(0, sizeof(MeshVertex), uint32_t(usage), false, false, VertexLayout(), nullptr);
  mVertexBuffer->AddIndexStream(0, 4, uint32_t(render::GfxVertexComponentFormat::UInt32), uint32_t(usage), nullptr);
}

void Mesh::SetResourceUsage(ResourceUsage usage)
{
  if (!mVertexBuffer) CreateBuffer();
  else mVertexBuffer->Reset();
  CreateStreams(usage);
  // The new streams are empty, so the geometry has to be sent again even if it did not change.
  mDirty = true;
}

ResourceUsage Mesh::GetResourceUsage() const
{
  // Static is also what Upload picks when it creates the buffer itself.
  if (!mVertexBuffer || !mVertexBuffer->indexStream) return ResourceUsage::Static;
  return ResourceUsage(mVertexBuffer->indexStream->usage);
}

std::vector<uint32_t> Mesh::BuildFanTriangleList() const
{
  const auto& idx = mGeometry.indices;
  const bool indexed = !idx.empty();
  const size_t n = indexed ? idx.size() : mGeometry.vertices.size();
  std::vector<uint32_t> out;
  // Must come before n - 2, which would wrap round for an unsigned n below 2.
  if (n < 3) return out;
  out.reserve(3 * (n - 2));
  auto f = [&](size_t k) { return indexed ? idx[k] : static_cast<uint32_t>(k); };
  // Every triangle shares the first entry: five entries give (0,1,2), (0,2,3) and (0,3,4), nine
  // indices in all.
  for (size_t i = 2; i < n; ++i) out.insert(out.end(), {f(0), f(i - 1), f(i)});
  return out;
}

bool Mesh::UploadIndices(const std::vector<uint32_t>& indices)
{
  const char* name = mObject ? mObject->mName.c_str() : "";
  // An index past the vertices would let a draw read outside the buffers.
  const uint32_t vertexCount = GetVertexCount();
  const bool inRange = std::all_of(indices.begin(), indices.end(), [&](uint32_t i) { return i < vertexCount; });
  if (!inRange) {
    // Logged once per mesh: a refused list leaves the mesh dirty, so each later Upload of the same
    // geometry would come back here. An empty list passes the range check.
    if (!mIndexFaultLogged) KE_LOG_ERROR("Failed to update index stream for '{}'", name);
    mIndexFaultLogged = true;
    return false;
  }
  render::VertexStream* stream = mVertexBuffer->indexStream.get();
  if (!stream || !stream->UpdateRaw(0, indices.data(), indices.size() * 4, true)) {
    KE_LOG_ERROR("Failed to update index stream for '{}'", name);
    return false;
  }
  return true;
}

bool Mesh::Upload()
{
  if (!mDirty) {
    // A call that finds nothing to send ends the run of uploads counted below.
    mConsecutiveUploads = 0;
    return true;
  }
  // A mesh without vertices counts as up to date, and no buffer is created for it.
  if (mGeometry.vertices.empty()) {
    mDirty = false;
    return true;
  }
  if (mVertexBuffer) {
    ++mConsecutiveUploads;
    // The upload that creates the buffer is not counted, so a mesh that is dirty on every call
    // turns Dynamic on its fifth upload. A retry after a failed upload counts as well.
    if (mConsecutiveUploads >= 4 && mVertexBuffer->indexStream &&
        mVertexBuffer->indexStream->usage == uint32_t(ResourceUsage::Static))
      SetResourceUsage(ResourceUsage::Dynamic);
  } else {
    CreateBuffer();
    CreateStreams(ResourceUsage::Static);
  }
  const PrimitiveTopology t = mGeometry.topology;
  // A fan is drawn as a triangle list, so this must stay in step with the choice of
  // BuildFanTriangleList below.
  mVertexBuffer->topology = uint32_t(t == PrimitiveTopology::TriangleFan ? PrimitiveTopology::Triangles : t);
  const char* name = mObject ? mObject->mName.c_str() : "";
  if (!mVertexBuffer->UpdateStreamRaw(0, 0, mGeometry.vertices.data(), mGeometry.vertices.size() * sizeof(MeshVertex),
                                      true)) {
    KE_LOG_ERROR("Failed to update vertex stream for '{}'", name);
    return false;
  }
  const bool ok = t == PrimitiveTopology::TriangleFan ? UploadIndices(BuildFanTriangleList())
                                                      : UploadIndices(mGeometry.indices);
  // mDirty stays set on either failure, so the next call sends vertices and indices again.
  if (!ok) return false;
  mDirty = false;
  return true;
}

uint64_t Mesh::GetMemoryFootprint() const
{
  return sizeof(Mesh) + mGeometry.GetGeometryBytes() + (mVertexBuffer ? mVertexBuffer->GetSizeInBytes() : 0);
}

// --- Records ------------------------------------------------------------------------

void Mesh::XSave(XFile& file) const
{
  file.SaveTypeVer(kType, kVersion);
  Component::XSave(file);
  file.WriteU32(uint32_t(mGeometry.topology));
  file.WriteU32(mRenderFlags);
}

void Mesh::XLoad(XFile& file)
{
  const uint16_t version = file.LoadTypeVer(kType, kVersion);
  Component::XLoad(file);
  const uint32_t topology = file.ReadU32();
  // Version 1 records end after the topology; 7 is Enabled, CastShadow and ReceiveShadow together.
  // Both words are read before either is stored, so a read that throws changes neither member.
  const uint32_t flags = version >= 2 ? file.ReadU32() : 7u;
  mGeometry.topology = PrimitiveTopology(topology);
  mRenderFlags = flags;
}

namespace {

const char* TopologyName(PrimitiveTopology t)
{
  const KETypeInfo* info = KETypeGetInfo(1001);
  if (!info) return "";
  // A value without a registered name is written as empty text instead of failing the save.
  auto it = info->enumValueToName.find(int64_t(t));
  return it == info->enumValueToName.end() ? "" : it->second.c_str();
}

// The position is the bit number in mRenderFlags, and the names are the child names in the tree
// form, so reordering or renaming them changes how existing files load.
constexpr const char* kFlagNames[3] = {"Enabled", "CastShadow", "ReceiveShadow"};

} // namespace

void Mesh::XSer(XNode& node)
{
  Component::XSer(node);
  if (node.loading) {
    if (XNode* n = node.FindChild("topology")) {
      // StringToEnum takes a C string, so the text is copied to be sure of a terminator.
      const std::string text(std::string_view(XNode::EnsureParsed(n->value).text));
      XNode::StringToEnum(mGeometry.topology, text.c_str());
    }
    for (uint32_t bit = 0; bit < 3; ++bit) {
      XNode* n = node.FindChild(kFlagNames[bit]);
      // A missing child leaves the flag at its current value.
      if (!n) continue;
      if (XNode::GetBool(n->value)) mRenderFlags |= 1u << bit;
      else mRenderFlags &= ~(1u << bit);
    }
    return;
  }
  node.AddChild("topology").SetString(TopologyName(mGeometry.topology));
  // Flags of 5 are written as Enabled true, CastShadow false, ReceiveShadow true.
  for (uint32_t bit = 0; bit < 3; ++bit)
    XNode::SetBool(node.AddChild(kFlagNames[bit]).value, (mRenderFlags >> bit) & 1u);
}

uint32_t Mesh::ReadLegacyRendererRecord(XFile& file)
{
  // The dropped reads still matter: they move the file on to the flags word, and leaving one out
  // would take the flags from the wrong bytes.
  file.ReadU16();
  file.ReadU16();
  file.LoadTypeVer(Component::kType, 1);
  Guid dropped;
  dropped.Load(file);
  file.ReadU8();
  return file.ReadU32();
}

uint32_t Mesh::XSerLegacyRenderer(XNode& node)
{
  // Starts from no flags, so a missing child means off here, while XSer keeps the current value.
  uint32_t flags = 0;
  for (uint32_t bit = 0; bit < 3; ++bit)
    if (XNode* n = node.FindChild(kFlagNames[bit]); n && XNode::GetBool(n->value)) flags |= 1u << bit;
  return flags;
}

} // namespace ke::scene
