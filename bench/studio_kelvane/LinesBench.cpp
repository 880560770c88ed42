// The debug lines object against its plain peers, in one binary:
// - AddLine from 1 and 8 threads against a mutex-guarded std::vector push of the same
//   two vertices and lifetime;
// - the upload of a full object (20000 lines) into its vertex stream on the Null backend
//   against memcpy of the same bytes.
// Each pair first checks that both sides hold the same bytes.
#include "Studio/Kelvane/LinesObject.h"

#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/Tests/NullTestBackend.h"
#include "Render/PreRender/PreRender.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

using ke::studio::LinesObject;

namespace {

constexpr int32_t kCapacity = 20000;
const float kA[3] = {8192.0f, 16384.0f, -8192.0f}, kB[3] = {0.0f, 4096.0f, 2048.0f};
const float kRed[4] = {1.0f, 0.0f, 0.0f, 1.0f}, kBlue[4] = {0.0f, 0.0f, 1.0f, 1.0f};

// The peer: what a plain mutex-guarded list of lines stores for one line.
struct PeerLines
{
  std::mutex mutex;
  std::vector<LinesObject::Vertex> vertices;
  std::vector<uint32_t> lifetimes;

  void Add(const float a[3], const float b[3], const float ca[4], const float cb[4], uint32_t lifetime)
  {
    LinesObject::Vertex va, vb;
    for (int i = 0; i < 3; ++i) va.position[i] = a[i] / 8192.0f, vb.position[i] = b[i] / 8192.0f;
    for (int i = 0; i < 4; ++i) va.colour[i] = uint8_t(int32_t(ca[i] * 255.0f)), vb.colour[i] = uint8_t(int32_t(cb[i] * 255.0f));
    std::lock_guard<std::mutex> lock(mutex);
    vertices.push_back(va);
    vertices.push_back(vb);
    lifetimes.push_back(lifetime);
  }
};

bool SameLine(const LinesObject& lines, int32_t i, const PeerLines& peer)
{
  LinesObject::Vertex a, b;
  uint32_t lifetime = 0;
  if (!lines.GetLine(i, a, b, lifetime)) return false;
  return std::memcmp(&a, &peer.vertices[size_t(i) * 2], sizeof a) == 0 &&
         std::memcmp(&b, &peer.vertices[size_t(i) * 2 + 1], sizeof b) == 0 && lifetime == peer.lifetimes[size_t(i)];
}

bool AddLineAgreesWithPeer()
{
  LinesObject lines(4);
  PeerLines peer;
  lines.AddLine(kA, kB, kRed, kBlue, 10000);
  peer.Add(kA, kB, kRed, kBlue, 10000);
  return SameLine(lines, 0, peer);
}

std::unique_ptr<LinesObject> gLines;
std::unique_ptr<PeerLines> gPeer;

void BM_LinesAddLine(benchmark::State& state)
{
  if (state.thread_index() == 0) {
    if (!AddLineAgreesWithPeer()) state.SkipWithError("lines object and peer differ");
    gLines = std::make_unique<LinesObject>(kCapacity);
  }
  for (auto _ : state) gLines->AddLine(kA, kB, kRed, kBlue, 10000);
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(int64_t(gLines->GetLineCount()));
    gLines.reset();
  }
}
BENCHMARK(BM_LinesAddLine)->Threads(1)->Threads(8)->UseRealTime();

void BM_PeerVectorPush(benchmark::State& state)
{
  if (state.thread_index() == 0) gPeer = std::make_unique<PeerLines>();
  for (auto _ : state) gPeer->Add(kA, kB, kRed, kBlue, 10000);
  if (state.thread_index() == 0) {
    state.SetItemsProcessed(int64_t(gPeer->lifetimes.size()));
    gPeer.reset();
  }
}
BENCHMARK(BM_PeerVectorPush)->Threads(1)->Threads(8)->UseRealTime();

// ---- upload at capacity

// A Null device with a recorded frame: buffer writes land in the frame's recording
// as they would before a replay (without a frame they are skipped).
struct NullSession
{
  NullSession() : backend(std::make_unique<ke::render::test::OwnedNullBackend>())
  {
    pre().Connect(backend->GetResourceFactory(), backend->GetResourceInfo(), backend->DefaultTargetAttachmentMask(),
                  false);
    NewFrame();
  }
  ~NullSession()
  {
    pre().GetRecorder().Reset();
    pre().Disconnect();
  }
  static ke::render::PreRender& pre() { return ke::render::PreRender::Get(); }
  void NewFrame()
  {
    pre().GetRecorder().Reset();
    ke::render::test::BeginTestFrame(pre().GetRecorder(), admission, frame++);
  }
  bool LastIsBufferWrite() const
  {
    const auto& ops = pre().GetRecorder().GetFrameState().mRecording.mOperations;
    return !ops.empty() && ops.back().kind == ke::render::RecordedOperationKind::BufferWrite;
  }
  std::unique_ptr<ke::render::test::OwnedNullBackend> backend;
  ke::render::test::FakeBackend admission;
  uint64_t frame = 0;
};

std::unique_ptr<LinesObject> FullObject(PeerLines& peer)
{
  auto lines = std::make_unique<LinesObject>(kCapacity);
  for (int32_t i = 0; i < kCapacity; ++i) {
    const float a[3] = {float(i), 0.0f, 0.0f};
    lines->AddLine(a, kB, kRed, kBlue, uint32_t(i));
    peer.Add(a, kB, kRed, kBlue, uint32_t(i));
  }
  return lines;
}

void BM_LinesUploadAtCapacity(benchmark::State& state)
{
  NullSession session;
  PeerLines peer;
  std::unique_ptr<LinesObject> lines = FullObject(peer);
  for (int32_t i : {0, kCapacity / 2, kCapacity - 1})
    if (!SameLine(*lines, i, peer)) state.SkipWithError("lines object and peer differ");
  session.NewFrame();
  if (!lines->UploadVertices() || !session.LastIsBufferWrite()) state.SkipWithError("upload not recorded");
  uint64_t uploads = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(lines->UploadVertices());
    // A fresh frame now and then, untimed, so the recording stays one frame's size.
    if (++uploads % 64 == 0) {
      state.PauseTiming();
      session.NewFrame();
      state.ResumeTiming();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kCapacity * 2 * 16);
}
BENCHMARK(BM_LinesUploadAtCapacity);

void BM_PeerMemcpyAtCapacity(benchmark::State& state)
{
  PeerLines peer;
  std::unique_ptr<LinesObject> lines = FullObject(peer);
  std::vector<LinesObject::Vertex> destination(peer.vertices.size());
  for (auto _ : state) {
    std::memcpy(destination.data(), peer.vertices.data(), peer.vertices.size() * sizeof(LinesObject::Vertex));
    benchmark::ClobberMemory();
  }
  if (std::memcmp(destination.data(), peer.vertices.data(), destination.size() * 16) != 0)
    state.SkipWithError("copy differs");
  state.SetBytesProcessed(int64_t(state.iterations()) * kCapacity * 2 * 16);
}
BENCHMARK(BM_PeerMemcpyAtCapacity);

} // namespace
