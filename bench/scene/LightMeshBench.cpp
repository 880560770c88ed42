// The point-light change list against resending every light (1000 lights, 1 % changing
// each frame: microseconds and bytes per frame), and a mesh's Upload of 65536 vertices
// into its vertex buffer (Null backend, recorded frame) against memcpy of the same bytes.
// Both sides are checked to give the same result before anything is timed.
#include "PairTiming.h"

#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/BackendNull.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/SceneTypeRegistration.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>

namespace {

using namespace ke;
using namespace ke::scene;

// Runs two comparisons. For the lights, a Client rebuilds the light map from payloads, so that the
// change list can be held against full lists before TimeInterleaved alternates the two ways of
// sending. For the mesh, one scene object is uploaded again and again through the PreRender
// singleton, with a fresh recorded frame for each upload; that part has its own timing loop, so
// that opening the frame stays outside the clock readings. A mismatch in either check throws.
void EnsureTypes() { scenebench::EnsureSceneTypes(); }

// Client keys its map by component uid, so these must be distinct; i + 1 gives each light its own.
std::vector<PointLightRecord> Lights(size_t n)
{
  std::vector<PointLightRecord> out(n);
  for (size_t i = 0; i < n; ++i) {
    out[i].componentUid = Guid(i + 1, 0x11);
    out[i].objectUid = Guid(i + 1, 0x22);
    out[i].worldPos[0] = float(i);
  }
  return out;
}

// Moves 1 % of the lights a little.
void Change(std::vector<PointLightRecord>& lights, uint64_t frame)
{
  // For 1000 lights this is 1000 / 10 = 100, so frame 3 moves lights 3, 103 and so on to 903, ten
  // in all. The list must hold at least 100 lights, or the divisor is zero.
  const size_t step = lights.size() / (lights.size() / 100);
  for (size_t i = frame % step; i < lights.size(); i += step) lights[i].worldPos[1] += 0.25f;
}

struct Client
{
  std::map<Guid, PointLightRecord> map;
  void Apply(const XFile& payload)
  {
    XFile in(payload.data.data(), payload.data.size());
    bool full = false;
    std::vector<PointLightRecord> records;
    std::vector<Guid> removed;
    PointLight::ReadSync(in, full, records, removed);
    // A full list replaces everything, so old entries go first; otherwise lights missing from it
    // would stay. Removals come last and win over a record with the same uid.
    if (full) map.clear();
    for (const auto& r : records) map[r.componentUid] = r;
    for (const auto& id : removed) map.erase(id);
  }
};

void BM_LightDiffVsResendAll(benchmark::State& state)
{
  EnsureTypes();
  std::vector<PointLightRecord> lights = Lights(1000);
  PointLightSyncSender sender;
  // Equal results first: a client applying the changes holds what one applying full
  // lists holds, frame after frame.
  {
    Client a, b;
    // The check has its own sender and its own copy of the lights, so the timed part starts from
    // an unused sender and unmoved lights.
    PointLightSyncSender check;
    std::vector<PointLightRecord> l = lights;
    for (uint64_t f = 0; f < 20; ++f) {
      Change(l, f);
      XFile changes, full;
      if (check.WriteChanges(l, changes)) a.Apply(changes);
      PointLightSyncSender::WriteFull(l, full);
      b.Apply(full);
      // Equal sizes, plus each uid of b being found in a, mean the same set of lights; at() throws
      // if one is missing.
      if (a.map.size() != b.map.size()) throw std::runtime_error("light diff: sizes differ");
      for (const auto& [id, r] : b.map)
        if (!PointLight::SyncRecordEquals(a.map.at(id), r)) throw std::runtime_error("light diff: records differ");
    }
  }
  // This first payload is thrown away, so that the timed calls start from a sender that has
  // already been given the whole list.
  sender.WriteChanges(lights, *std::make_unique<XFile>());
  uint64_t frame = 0, oursBytes = 0, peerBytes = 0;
  XFile ours, peer;
  const scenebench::PairTimes t = scenebench::TimeInterleaved(
      state,
      [&] {
        // Our side moves the lights and the peer then sends the same moved list, so the order
        // matters; the move itself counts in our time.
        Change(lights, frame++);
        ours.data.clear();
        sender.WriteChanges(lights, ours);
        oursBytes += ours.data.size();
        benchmark::DoNotOptimize(ours.data.data());
      },
      [&] {
        peer.data.clear();
        PointLightSyncSender::WriteFull(lights, peer);
        peerBytes += peer.data.size();
        benchmark::DoNotOptimize(peer.data.data());
      });
  scenebench::ReportPair(state, t, "us", 1000.0);
  state.counters["ours_bytes"] = double(oursBytes) / double(state.iterations());
  state.counters["peer_bytes"] = double(peerBytes) / double(state.iterations());
}
BENCHMARK(BM_LightDiffVsResendAll);

void BM_MeshUploadVsMemcpy(benchmark::State& state)
{
  EnsureTypes();
  render::RenderDeviceSettings settings;
  settings.deviceKind = render::BackendType::Null;
  render::BackendNull backend(settings);
  render::test::FakeBackend admission;
  render::PreRender& pre = render::PreRender::Get();
  // The singleton outlives this function but the backend does not, hence the Disconnect at the
  // end. The inner block closes first, so the scene is gone while the backend is still connected.
  pre.ConnectBackend(backend);
  {
    Scene scene("ServerScene", nullptr, nullptr, true, nullptr);
    auto o = scene.CreateObject(nullptr, "bench");
    auto mesh = std::static_pointer_cast<Mesh>(o->AddMesh());
    constexpr uint32_t kVertices = 65536;
    for (uint32_t i = 0; i < kVertices; ++i)
      mesh->mGeometry.AddVertex({float(i), float(i & 255), 0.0f}, Colorf{0.5f, 0.25f, 1.0f, 1.0f});
    for (uint32_t i = 0; i < kVertices; ++i) mesh->mGeometry.indices.push_back(i);
    const size_t vertexBytes = kVertices * sizeof(MeshVertex);
    const size_t indexBytes = kVertices * 4;
    std::vector<uint8_t> copy(vertexBytes + indexBytes);

    uint64_t frame = 0;
    // Starts an empty recording under a new frame number, so that writes from earlier iterations
    // do not pile up.
    auto begin = [&] {
      pre.GetRecorder().Reset();
      if (!render::test::BeginTestFrame(pre.GetRecorder(), admission, frame++))
        throw std::runtime_error("mesh upload: no frame");
    };
    // Equal results first: the recorded vertex write holds exactly the copied bytes.
    begin();
    mesh->MarkGeometryChanged();
    if (!mesh->Upload()) throw std::runtime_error("mesh upload failed");
    std::memcpy(copy.data(), mesh->mGeometry.vertices.data(), vertexBytes);
    bool matched = false;
    const auto& rec = pre.GetRecorder().GetFrameState().mRecording;
    // The vertex write is picked out by its size; if several writes have that size, the last one
    // decides.
    for (const auto& op : rec.mOperations)
      if (op.kind == render::RecordedOperationKind::BufferWrite && op.size == vertexBytes)
        matched = std::memcmp(rec.mPayload.Data() + op.payloadOffset, copy.data(), vertexBytes) == 0;
    if (!matched) throw std::runtime_error("mesh upload: recorded bytes differ from the copy");

    using Clock = std::chrono::steady_clock;
    double oursNs = 0, peerNs = 0;
    for (auto _ : state) {
      state.PauseTiming();
      begin();
      mesh->MarkGeometryChanged();
      state.ResumeTiming();
      const auto t0 = Clock::now();
      benchmark::DoNotOptimize(mesh->Upload());
      const auto t1 = Clock::now();
      std::memcpy(copy.data(), mesh->mGeometry.vertices.data(), vertexBytes);
      std::memcpy(copy.data() + vertexBytes, mesh->mGeometry.indices.data(), indexBytes);
      // Makes the copied bytes count as used, or the compiler could drop the memcpy calls.
      benchmark::ClobberMemory();
      const auto t2 = Clock::now();
      oursNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
      peerNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    state.counters["ours_us"] = oursNs / 1000.0 / double(state.iterations());
    state.counters["peer_us"] = peerNs / 1000.0 / double(state.iterations());
    state.counters["ratio"] = oursNs / peerNs;
    state.counters["bytes"] = double(vertexBytes + indexBytes);
    pre.GetRecorder().Reset();
    scene.ForceDestroyAllObjects();
  }
  pre.Disconnect();
}
BENCHMARK(BM_MeshUploadVsMemcpy);

} // namespace
