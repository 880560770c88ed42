// The mesh index's frustum query over 10,000 and 100,000 meshes with 10 % visible,
// against brute-force plane tests over all of them; and BuildStaticBatch of 65,536
// vertices (Null backend, recorded frame) against memcpy of the same bytes. Both sides
// are checked to give the same result before anything is timed.
#include "PairTiming.h"

#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Scene/Components.h"
#include "Scene/MeshIndex.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>

namespace {

using namespace ke;
using namespace ke::scene;

// Builds seeded random boxes for the query and a one-mesh batch for the build, checks each result
// untimed, then times it. The index and the brute-force scan work from the same bounds and give
// back pointers to the same meshes, so their results can be compared directly. The query is timed
// through TimeInterleaved, while the batch build has its own loop so that opening a recorded frame
// stays outside the clock readings.
void EnsureTypes() { scenebench::EnsureSceneTypes(); }

void BM_FrustumQueryVsBruteForce(benchmark::State& state)
{
  const size_t n = size_t(state.range(0));
  // The index is given raw pointers; holding each mesh by unique_ptr keeps its address fixed while
  // this vector grows.
  std::vector<std::unique_ptr<Mesh>> meshes;
  std::vector<Mesh::Bounds> bounds;
  MeshIndex index;
  // A fixed seed gives the same boxes on each run with the same standard library.
  std::mt19937 rng(7);
  // Unit boxes spread over x in -4000..4000 and y, z in -400..400.
  std::uniform_real_distribution<float> x(-4000, 4000), yz(-400, 400);
  for (size_t i = 0; i < n; ++i) {
    Mesh::Bounds b;
    const float p[3] = {x(rng), yz(rng), yz(rng)};
    for (int a = 0; a < 3; ++a) {
      b.min[a] = p[a];
      b.max[a] = p[a] + 1;
    }
    // The mesh gets no geometry and serves as an identity; its box is passed to Insert separately.
    meshes.push_back(std::make_unique<Mesh>());
    bounds.push_back(b);
    index.Insert(meshes.back().get(), b);
  }
  // A view volume over a tenth of the x range.
  const std::vector<std::array<float, 4>> planes = {{1, 0, 0, 400},    {-1, 0, 0, 400}, {0, 1, 0, 500},
                                                    {0, -1, 0, 500},   {0, 0, 1, 500},  {0, 0, -1, 500}};
  // Only the x planes can reject boxes: they sit at -400 and 400, 800 of the 8000 units, while y
  // and z reach at most 401 and their planes stand at 500. So about 1,000 of 10,000 meshes are
  // visible.
  std::vector<Mesh*> ours, peer;
  auto brute = [&] {
    peer.clear();
    for (size_t i = 0; i < n; ++i)
      if (BoundsInPlanes(bounds[i], planes)) peer.push_back(meshes[i].get());
  };
  index.QueryFrustum(planes, ours);
  brute();
  // The two sides may find meshes in different orders, so both lists are sorted before the
  // comparison; a mesh reported twice would also show up as a difference. The timed runs leave the
  // sorting out.
  std::sort(ours.begin(), ours.end());
  std::sort(peer.begin(), peer.end());
  if (ours != peer) throw std::runtime_error("frustum query: results differ");
  state.counters["visible"] = double(peer.size());
  const scenebench::PairTimes t = scenebench::TimeInterleaved(
      state,
      [&] {
        ours.clear();
        index.QueryFrustum(planes, ours);
        benchmark::DoNotOptimize(ours.data());
      },
      [&] {
        brute();
        benchmark::DoNotOptimize(peer.data());
      });
  scenebench::ReportPair(state, t, "us", 1000.0);
}
BENCHMARK(BM_FrustumQueryVsBruteForce)->Arg(10000)->Arg(100000);

void BM_BuildStaticBatchVsMemcpy(benchmark::State& state)
{
  EnsureTypes();
  render::RenderDeviceSettings settings;
  settings.deviceKind = render::BackendType::Null;
  render::BackendNull backend(settings);
  render::test::FakeBackend admission;
  render::PreRender& pre = render::PreRender::Get();
  pre.ConnectBackend(backend);
  {
    // This block closes before Disconnect, so the scene and the batch are gone while the backend
    // is still connected.
    Scene scene("ClientScene", nullptr, nullptr, false, nullptr);
    auto o = scene.CreateObject(nullptr, "bench");
    auto mesh = std::static_pointer_cast<Mesh>(o->AddMesh());
    constexpr uint32_t kVertices = 65536;
    for (uint32_t i = 0; i < kVertices; ++i)
      mesh->mGeometry.AddVertex({float(i), float(i & 255), 0.0f}, Colorf{0.5f, 0.25f, 1.0f, 1.0f});
    for (uint32_t i = 0; i < kVertices; ++i) mesh->mGeometry.indices.push_back(i);
    StaticBatch batch;
    batch.meshes.push_back(mesh);
    const size_t vertexBytes = kVertices * sizeof(MeshVertex);
    const size_t indexBytes = kVertices * 4;
    std::vector<uint8_t> copy(vertexBytes + indexBytes);

    uint64_t frame = 0;
    // Resets the recorder first, so that each build records into an empty frame with its own
    // number.
    auto begin = [&] {
      pre.GetRecorder().Reset();
      if (!render::test::BeginTestFrame(pre.GetRecorder(), admission, frame++))
        throw std::runtime_error("batch build: no frame");
    };
    // Equal results first: at the origin the merged vertices are the mesh's own bytes.
    begin();
    scene.BuildStaticBatch(batch);
    // Success is read from the element count: the single mesh has one index per vertex, so 65536
    // is expected.
    if (batch.elementCount != kVertices) throw std::runtime_error("batch build failed");
    std::memcpy(copy.data(), mesh->mGeometry.vertices.data(), vertexBytes);
    bool matched = false;
    const auto& rec = pre.GetRecorder().GetFrameState().mRecording;
    for (const auto& op : rec.mOperations)
      if (op.kind == render::RecordedOperationKind::BufferWrite && op.size == vertexBytes)
        matched = std::memcmp(rec.mPayload.Data() + op.payloadOffset, copy.data(), vertexBytes) == 0;
    if (!matched) throw std::runtime_error("batch build: recorded bytes differ from the copy");

    using Clock = std::chrono::steady_clock;
    double oursNs = 0, peerNs = 0;
    for (auto _ : state) {
      state.PauseTiming();
      begin();
      state.ResumeTiming();
      const auto t0 = Clock::now();
      // The same batch object is reused, so each timed build starts from a batch that an earlier
      // build has already filled.
      scene.BuildStaticBatch(batch);
      benchmark::DoNotOptimize(batch.elementCount);
      const auto t1 = Clock::now();
      std::memcpy(copy.data(), mesh->mGeometry.vertices.data(), vertexBytes);
      std::memcpy(copy.data() + vertexBytes, mesh->mGeometry.indices.data(), indexBytes);
      // Keeps the compiler from dropping the copies, whose bytes are not read in the loop.
      benchmark::ClobberMemory();
      const auto t2 = Clock::now();
      oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
      peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    state.counters["ours_us"] = oursNs / 1000.0 / double(state.iterations());
    state.counters["peer_us"] = peerNs / 1000.0 / double(state.iterations());
    state.counters["ratio"] = oursNs / peerNs;
    // The batch's buffer, its mesh list and the local mesh pointer are let go before the scene
    // shuts down.
    batch.vertexBuffer.reset();
    batch.meshes.clear();
    mesh.reset();
    pre.GetRecorder().Reset();
    scene.Shutdown();
  }
  pre.Disconnect();
}
BENCHMARK(BM_BuildStaticBatchVsMemcpy);

} // namespace
