// Scene rendering: frustum culling through the mesh index, static batches of settled
// meshes, sorted draws into the pre-render, the sky after them; the light and particle
// lists the renderer reads; the client's sky controls.
#include "Scene/Scene.h"
#include "Scene/SceneRenderScratch.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/FrustumPlanes.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Scene/Components.h"
#include "Scene/Mesh.h"
#include "Scene/MeshIndex.h"
#include "Scene/Object.h"
#include "Scene/SkyRenderPass.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace ke::scene {

namespace {

// A mesh joins a batch on the 30th render in which it is visible and eligible. Failing a check, an
// invalidation or leaving a batch starts the count again.
constexpr uint32_t kBatchAfterRenders = 30;
constexpr uint32_t kBatchMaxMembers = 96;
// Limits the vertices of a whole batch: one holding 60000 takes a mesh of 5536 but not one of
// 5537.
constexpr uint32_t kBatchMaxVertices = 65536;

bool IsLiveMesh(const Mesh& m)
{
  return !m.IsDestroyed() && m.GetObject() && m.IsActiveInHierarchy();
}

// Every index addresses one of the mesh's own vertices; otherwise its merged indices
// would reach other members' vertices.
bool IndicesInRange(const Mesh& m)
{
  const uint32_t n = m.GetVertexCount();
  return std::all_of(m.mGeometry.indices.begin(), m.mGeometry.indices.end(), [n](uint32_t i) { return i < n; });
}

} // namespace

const Guid Scene::kDefaultSkyAssetId{0x6b656c76616e6500ull, 0x64656661756c7473ull};

// Defined here because the batch owns its vertex buffer through a unique_ptr, which needs the
// complete type to destroy it.
StaticBatch::StaticBatch() = default;
StaticBatch::~StaticBatch() = default;

// Culls, sorts out batch membership, collects draws, sorts and issues them, then draws the sky.
// The view stack must not be empty. A view index out of range is logged and leaves the list of
// last draws empty.
void Scene::RenderScene(int32_t view)
{
  render::PreRender& pre = render::PreRender::Get();
  mLastDraws.clear();
  mSkyDrawnLast = false;

  std::vector<std::array<float, 4>> planes(6);
  const auto& views = pre.viewStack.back();
  if (view >= 0 && size_t(view) < views.size()) {
    render::FrustumPlanes fp;
    render::Frustum::FromMatrices(fp, views[size_t(view)].eyeInv, views[size_t(view)].projPersp);
    for (int i = 0; i < 6; ++i) planes[size_t(i)] = {fp[size_t(i)].x, fp[size_t(i)].y, fp[size_t(i)].z, fp[size_t(i)].w};
  } else {
    KE_LOG_ERROR("Scene::RenderScene: no view record {}", view);
    return;
  }

  // Runs before the query so that meshes changed since the last flush are culled by their current
  // bounds.
  UpdateMeshSystem();
  std::vector<Mesh*> visible;
  if (mMeshIndex) mMeshIndex->QueryFrustum(planes, visible);
  KELog::SetValue("Scene Render/Visible Meshes", float(visible.size()));

  for (auto& batch : mStaticBatches) {
    // A copy, because RemoveFromStaticBatch erases from batch->meshes while this loop runs.
    const std::vector<std::shared_ptr<Mesh>> members = batch->meshes;
    for (const auto& m : members) {
      // A batch is drawn with one material and one pair of sort keys, so a member that no longer
      // shares them must leave. Members outside the view are checked too, since they would be
      // drawn along with the visible ones.
      const bool stays = IsLiveMesh(*m) && (m->mRenderFlags & Mesh::Enabled) && m->GetMaterial() == batch->material &&
                         m->mSortKey1 == batch->sortKey1 && m->mSortKey2 == batch->sortKey2 && m->GetIndexCount() > 0;
      if (!stays) RemoveFromStaticBatch(m.get());
    }
    // Set again below by the first visible member; one visible member is enough to draw the whole
    // batch.
    batch->visible = false;
  }

  std::vector<SceneDrawEntry> draws;
  for (Mesh* mesh : visible) {
    if (!IsLiveMesh(*mesh)) continue;
    if (mesh->mStaticBatch >= 0 && size_t(mesh->mStaticBatch) < mStaticBatches.size()) {
      mStaticBatches[size_t(mesh->mStaticBatch)]->visible = true;
      continue;
    }
    // A mesh that joins now is drawn by its batch in this same render, so it gets no draw entry of
    // its own.
    if (TryAddToStaticBatch(mesh)) {
      mStaticBatches[size_t(mesh->mStaticBatch)]->visible = true;
      continue;
    }
    if (!mesh->Upload()) {
      KE_LOG_WARN("Skipped rendering {} because its mesh failed to upload to GPU", mesh->GetObject()->mName);
      continue;
    }
    const render::VertexBuffer* vb = mesh->GetVertexBuffer();
    if (!vb || !vb->IsValid()) continue;
    uint32_t n = mesh->GetIndexCount() ? mesh->GetIndexCount() : mesh->GetVertexCount();
    // A fan is counted as the triangle list it expands to: 6 elements make 4 triangles, hence 12.
    // Fewer than 3 make none, and the test also keeps the unsigned subtraction from wrapping.
    if (mesh->GetTopology() == render::PrimitiveTopology::TriangleFan) n = n < 3 ? 0 : 3 * (n - 2);
    SceneDrawEntry e;
    e.material = mesh->GetMaterial().get();
    e.sortKey1 = mesh->mSortKey1;
    e.sortKey2 = mesh->mSortKey2;
    e.mesh = mesh;
    e.elementCount = n;
    draws.push_back(e);
  }

  uint32_t batched = 0;
  for (auto& batch : mStaticBatches) {
    if (!batch->visible || batch->meshes.empty()) continue;
    // Rebuilt only when visible, so changes to a batch out of view cost nothing until it is seen
    // again.
    if (batch->dirty) BuildStaticBatch(*batch);
    if (!batch->vertexBuffer || batch->elementCount == 0 || !batch->vertexBuffer->IsValid()) continue;
    SceneDrawEntry e;
    e.material = batch->material.get();
    e.sortKey1 = batch->sortKey1;
    e.sortKey2 = batch->sortKey2;
    e.batch = batch.get();
    e.elementCount = batch->elementCount;
    draws.push_back(e);
    batched += uint32_t(batch->meshes.size());
  }
  KELog::SetValue("Scene Render/Batched Meshes", float(batched));

  // The sort keys decide the order, and the material comes last to put equal materials next to
  // each other. std::less gives a consistent order even for pointers to unrelated objects.
  std::sort(draws.begin(), draws.end(), [](const SceneDrawEntry& a, const SceneDrawEntry& b) {
    if (a.sortKey1 != b.sortKey1) return a.sortKey1 < b.sortKey1;
    if (a.sortKey2 != b.sortKey2) return a.sortKey2 < b.sortKey2;
    return std::less<const void*>()(a.material, b.material);
  });
  KELog::SetValue("Scene Render/Rendered Meshes", float(draws.size()));

  for (const SceneDrawEntry& e : draws) {
    render::DrawRange range{};
    range.first = 0;
    range.count = e.elementCount;
    range.instanceCount = 1;
    if (e.batch) {
      // The batch's vertices are already in world space, so no object's matrix is applied.
      pre.Draw(*e.batch->vertexBuffer, e.material, range, TMatrix4<float>());
    } else {
      Transform* t = e.mesh->GetObject()->GetTransform();
      pre.Draw(*e.mesh->GetVertexBuffer(), e.material, range, t ? t->GetWorldMatrix() : TMatrix4<float>());
    }
  }
  mLastDraws = std::move(draws);

  // The lookup repeats on each client render until the asset is found, because the pass is created
  // only then. SetSkyAsset and ClearSky end it by clearing mDefaultSky.
  if (!mIsServer && mDefaultSky && !mSkyPass) {
    AssetPtr sky = Assets::Get().FindAssetById(kDefaultSkyAssetId);
    if (sky && sky->mType == KETYPE_SkyAsset) {
      mSkyPass = std::make_unique<SkyRenderPass>();
      mSkyPass->SetAsset(sky);
    }
  }
  if (mSkyPass) {
    mSkyPass->SetSunLightOverride(mSkyLookOverride, mSkyLookA, mSkyLookB);
    mSkyPass->Render();
    mSkyDrawnLast = true;
  }
}

// Returns true only when the mesh was placed, and mStaticBatch is then a valid index into
// mStaticBatches. While the mesh is still being counted the result is false and the caller draws
// it on its own.
bool Scene::TryAddToStaticBatch(Mesh* mesh)
{
  const bool eligible = (mesh->mRenderFlags & Mesh::Enabled) && mesh->GetIndexCount() > 0 &&
                        mesh->GetTopology() == render::PrimitiveTopology::Triangles &&
                        mesh->GetResourceUsage() == render::ResourceUsage::Static &&
                        mesh->GetVertexCount() <= kBatchMaxVertices && IndicesInRange(*mesh);
  std::shared_ptr<render::Material> material = eligible ? mesh->GetMaterial() : nullptr;
  // A mesh without a material is treated like an ineligible one, and its count starts over.
  if (!material) {
    mesh->mBatchEligibility = 0;
    return false;
  }
  if (++mesh->mBatchEligibility < kBatchAfterRenders) return false;
  auto self = std::static_pointer_cast<Mesh>(mesh->GetSelf());
  if (!self) return false;

  // The list's size stands for no match; if it is still there after the search, a new batch is
  // appended at exactly that index.
  size_t index = mStaticBatches.size();
  for (size_t i = 0; i < mStaticBatches.size(); ++i) {
    const StaticBatch& b = *mStaticBatches[i];
    if (b.material == material && b.sortKey1 == mesh->mSortKey1 && b.sortKey2 == mesh->mSortKey2 && b.topology == 5 &&
        b.meshes.size() < kBatchMaxMembers && b.vertexCount + mesh->GetVertexCount() <= kBatchMaxVertices) {
      index = i;
      break;
    }
  }
  if (index == mStaticBatches.size()) {
    auto batch = std::make_unique<StaticBatch>();
    batch->material = material;
    batch->sortKey1 = mesh->mSortKey1;
    batch->sortKey2 = mesh->mSortKey2;
    mStaticBatches.push_back(std::move(batch));
  }
  StaticBatch& batch = *mStaticBatches[index];
  batch.meshes.push_back(std::move(self));
  batch.vertexCount += mesh->GetVertexCount();
  batch.dirty = true;
  mesh->mStaticBatch = int32_t(index);
  return true;
}

// For a mesh in no batch this only resets its count. An emptied batch keeps its slot, since meshes
// refer to batches by index and erasing one would shift the others. vertexCount keeps its old,
// larger value until the next BuildStaticBatch.
void Scene::RemoveFromStaticBatch(Mesh* mesh)
{
  const int32_t old = mesh->mStaticBatch;
  mesh->mBatchEligibility = 0;
  mesh->mStaticBatch = -1;
  if (old < 0 || size_t(old) >= mStaticBatches.size()) return;
  StaticBatch& batch = *mStaticBatches[size_t(old)];
  auto it = std::find_if(batch.meshes.begin(), batch.meshes.end(),
                         [mesh](const std::shared_ptr<Mesh>& m) { return m.get() == mesh; });
  if (it != batch.meshes.end()) batch.meshes.erase(it);
  batch.dirty = true;
}

// Merges the members into one vertex and one index stream, with positions and normals transformed
// to world space.
void Scene::BuildStaticBatch(StaticBatch& batch)
{
  size_t vertexTotal = 0, indexTotal = 0;
  for (const auto& m : batch.meshes) {
    vertexTotal += m->GetVertexCount();
    indexTotal += m->GetIndexCount();
  }
  // The scratch vectors are kept between builds, so their memory is reused.
  if (!mBatchScratch) mBatchScratch = std::make_unique<BatchScratch>();
  std::vector<MeshVertex>& vertices = mBatchScratch->vertices;
  std::vector<uint32_t>& indices = mBatchScratch->indices;
  vertices.clear();
  indices.clear();
  vertices.reserve(vertexTotal);
  indices.reserve(indexTotal);
  for (const auto& m : batch.meshes) {
    Transform* t = m->GetObject() ? m->GetObject()->GetTransform() : nullptr;
    const TMatrix4<float> w = t ? t->GetWorldMatrix() : TMatrix4<float>();
    const uint32_t base = uint32_t(vertices.size());
    // Written field by field from locals: copying whole vertices through the stack
    // stalls on store forwarding and costs several times the arithmetic.
    const std::vector<MeshVertex>& src = m->mGeometry.vertices;
    vertices.resize(base + src.size());
    MeshVertex* out = vertices.data() + base;
    for (size_t k = 0; k < src.size(); ++k) {
      const MeshVertex& in = src[k];
      const float px = in.position[0], py = in.position[1], pz = in.position[2];
      const float nx = in.normal[0], ny = in.normal[1], nz = in.normal[2];
      float n[3];
      for (int c = 0; c < 3; ++c) {
        // Vectors are rows multiplied from the left, so the translation sits in row 3. The normal
        // leaves that row out because a direction does not move.
        out[k].position[c] = px * w(0, c) + py * w(1, c) + pz * w(2, c) + w(3, c);
        n[c] = nx * w(0, c) + ny * w(1, c) + nz * w(2, c);
      }
      const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      // A normal of length zero is divided by 1 and stays zero instead of turning into NaN.
      const float div = len > 0 ? len : 1.0f;
      for (int c = 0; c < 3; ++c) out[k].normal[c] = n[c] / div;
      out[k].uv[0] = in.uv[0];
      out[k].uv[1] = in.uv[1];
      std::memcpy(out[k].color, in.color, 4);
    }
    // Shifts the indices to where this mesh's vertices begin: after a first mesh of 4 vertices,
    // index 2 of the second becomes 6.
    for (uint32_t i : m->mGeometry.indices) indices.push_back(i + base);
  }
  // The buffer and its streams are created once, without data, and later builds refill them.
  if (!batch.vertexBuffer) {
    batch.vertexBuffer = std::make_unique<render::VertexBuffer>("VB static batch");
    batch.vertexBuffer->AddDataStream(0, sizeof(MeshVertex), uint32_t(render::ResourceUsage::Static), false, false,
                                      Mesh::VertexLayout(), nullptr);
    batch.vertexBuffer->AddIndexStream(0, 4, uint32_t(render::GfxVertexComponentFormat::UInt32),
                                       uint32_t(render::ResourceUsage::Static), nullptr);
  }
  batch.vertexBuffer->topology = batch.topology;
  // Stays 0 unless both streams take their data, and RenderScene skips a batch with no elements.
  batch.elementCount = 0;
  if (batch.vertexBuffer->UpdateStreamRaw(0, 0, vertices.data(), vertices.size() * sizeof(MeshVertex), true) &&
      batch.vertexBuffer->indexStream &&
      batch.vertexBuffer->indexStream->UpdateRaw(0, indices.data(), indices.size() * 4, true))
    batch.elementCount = uint32_t(indices.size());
  batch.vertexCount = uint32_t(vertices.size());
  batch.dirty = false;
}

// Local systems count when active in the hierarchy, remote ones by their entry's own flag, and
// only if they have a system.
void Scene::CollectActiveParticles(std::vector<std::shared_ptr<Component>>& out)
{
  out.clear();
  for (const auto& p : mParticlesSet)
    if (p->IsActiveInHierarchy()) out.push_back(p);
  for (const auto& [id, entry] : mRemoteParticles)
    if (entry.active && entry.system) out.push_back(entry.system);
}

bool Scene::SetSkyAsset(const std::shared_ptr<Asset>& asset)
{
  if (!asset || asset->mType != KETYPE_SkyAsset) return false;
  // Turned off even if SetAsset then fails, so the default sky does not come in place of the
  // chosen one.
  mDefaultSky = false;
  if (!mSkyPass) mSkyPass = std::make_unique<SkyRenderPass>();
  return mSkyPass->SetAsset(asset);
}

void Scene::SetSkyEnabled(bool on)
{
  // Acts only on an existing pass; without one the value is not stored.
  if (mSkyPass) mSkyPass->enabled = on ? 1 : 0;
  if (!on) KELog::SetValue("Client/SkyPending", 0.0f);
}

void Scene::SetSkyLook(const TVector4<float>& a, const TVector4<float>& b)
{
  mSkyLookOverride = true;
  mSkyLookA = a;
  mSkyLookB = b;
}

// The override wins unless assetOnly asks for the asset's own values. When the result is false, a
// and b are left untouched.
bool Scene::GetSkyLook(TVector4<float>& a, TVector4<float>& b, bool assetOnly)
{
  if (mSkyLookOverride && !assetOnly) {
    a = mSkyLookA;
    b = mSkyLookB;
    return true;
  }
  SkyLook look;
  if (mSkyPass && mSkyPass->GetSunLight(look, true)) {
    a = look.a;
    b = look.b;
    return true;
  }
  return false;
}

// Clearing mDefaultSky keeps the next render from creating the default sky when there is no pass
// yet. An existing pass is released but the object is kept for SetSkyAsset to use again.
void Scene::ClearSky()
{
  mDefaultSky = false;
  if (mSkyPass) mSkyPass->Release();
}

bool Scene::IsSkyShown() const { return mSkyPass && mSkyPass->asset && mSkyPass->enabled; }

std::shared_ptr<Asset> Scene::GetSkyAsset() const { return mSkyPass ? mSkyPass->asset : nullptr; }

} // namespace ke::scene
