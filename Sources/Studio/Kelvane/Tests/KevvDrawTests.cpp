// A KEVV world bound through the renderer's source and entity calls, scanned and loaded,
// collected into the pass array and drawn by the draw phase into the voxel loader on the
// Null backend: every collected gchunk becomes one instanced-quad range of a recorded
// draw, batched by material up to the range limit, with one constant plan per pass.
#include "VramDrawFixture.h"

#include "kmRendScene/Tests/KevvTestWorld.h"
#include "kmRendScene/Tests/RendTestSupport.h"
#include "kmRendScene/Tools/KevvWriter.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVScene.h"
#include "kmRendScene/kmRendVolumeVideo.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

using namespace KERendVolume;
using Loader = ke::studio::VPuzzleObject::VRAMDataLoader;

namespace {

constexpr int32_t kCell = 1 << 16;

// The load phase's uploads go nowhere: these tests look at the draws.
struct NullUploader : Uploader
{
  int32_t UploadTSegm(uint32_t, int32_t, int32_t, int32_t, int32_t, uint32_t, const void*) override { return 0; }
  int32_t UploadGElms(uint32_t, uint32_t, uint32_t, const void*, void*, uint32_t) override { return 0; }
};

class KevvDrawTest : public ke::render::test::VramDrawFixture
{
protected:
  void SetUp() override
  {
    VramDrawFixture::SetUp();
    if (HasFatalFailure()) return;
    // Levels 15 to 12 over one 8 m cell, 100 gelms per state.
    std::vector<kevvwrite::Timeline> tls;
    for (int32_t sdp = 12; sdp <= 15; ++sdp) {
      const int32_t n = 1 << (16 - sdp);
      for (int32_t x = 0; x < n; ++x)
        for (int32_t y = 0; y < std::max(1, n / 2); ++y)
          for (int32_t z = 0; z < n; ++z) {
            if (sdp == 12 && (x < 6 || x >= 10 || y < 2 || y >= 6 || z < 6 || z >= 10)) continue;
            kevvwrite::Timeline t;
            t.x = x, t.y = y, t.z = z, t.level = int8_t(sdp - 13);
            kevvwrite::State st;
            st.begin = 0, st.end = 1000;
            st.res = 32, st.bits = 8, st.format = 0;
            st.tsegms.assign(size_t(32) * 32, uint8_t(x + y));
            for (uint32_t i = 0; i < 100; ++i) st.gelms.push_back(uint64_t(i + 1) << 40);
            t.states.push_back(std::move(st));
            tls.push_back(std::move(t));
          }
    }
    stream = std::make_unique<_StreamRec>();
    const std::string path = dir.File("world.kevv", kevvwrite::Placement1File(tls, TIMING_US, 1000));
    ASSERT_EQ(OpenFile(*stream, path.c_str(), STREAM_READ_FILE, 0, 0), 0);
    ASSERT_EQ(_LoadFileHeader(*stream, 0, 0), 0);
    scene = std::make_unique<_KmRendVScene>();
    ASSERT_EQ(kevvtest::PrepareScene(*scene, 256), 0);
    r = std::make_unique<_KEVVRenderer>();
    r->SetRenderContext(scene.get());
    kevvtest::TuneLod(*r);
    const int32_t source = kevvtest::AddTimelineSource(*r, *stream, {0, 0, 0, kCell, kCell, kCell}, -1, 2);
    e = r->GetEntity(r->CreateEntity(source, 16));
    ASSERT_NE(e, nullptr);
    r->activeClientMask = 1;
    r->clientIds[0] = _KEVVRenderer::kLocalClientId;
    NullUploader up;
    for (uint64_t frame = 1; frame <= 30; ++frame) {
      ClientCameraBlock& b = r->clientCameras[0];
      b = kevvtest::Camera(kCell / 2, kCell / 4, kCell / 2, true, 256);
      b.localCamera = 1;
      b.drawing = 1;
      r->StartFrame(frame, frame * 16666);
      r->_Scan();
      r->LoadRenderData(&up);
    }
    e->SetAabb({{0, 0, 0}, {kCell, kCell, kCell}});
    r->SetRAGroupingMode(0);

    // The material's texture is 5; the quad buffers hold 256 chunks of 1024 gelms.
    object.textures.resize(6);
    object.geometryBuffer = std::make_unique<ke::render::VertexBuffer>("ke_vpuzzle");
    const std::vector<ke::render::VertexStreamLayoutEntry> gelm{
        {uint32_t(ke::render::GfxVertexComponent::Position0), uint32_t(ke::render::GfxVertexComponentFormat::UInt32),
         0, 0},
        {uint32_t(ke::render::GfxVertexComponent::Position1), uint32_t(ke::render::GfxVertexComponentFormat::UInt32),
         4, 0}};
    ASSERT_EQ(object.geometryBuffer->AddDataStream(256 * 1024 * 8, 8, 0, false, true, gelm, "gelms"), 0u);
  }
  void TearDown() override
  {
    r.reset();
    scene.reset();
    stream.reset();
    VramDrawFixture::TearDown();
  }

  // The colour pass at 3 over the cell looking along +x, shadow passes at 0 and 1.
  void SetUpPasses()
  {
    RenderPassArr& arr = r->renderPassArr;
    arr.enabled = true;
    arr.ResetAll();
    ASSERT_EQ(arr.AllocShadowPasses(2), 0);
    ASSERT_EQ(arr.AllocColorPasses(1), 2);
    ASSERT_EQ(arr.AllocColorPasses(2), 3);
    ASSERT_EQ(arr.AllocColorPasses(1), 3);
    const float k = float(kCell);
    const TVector3<float> c[8] = {{0, 0, 0}, {0, 0, k}, {0, k, k}, {0, k, 0}, {k, 0, 0}, {k, 0, k}, {k, k, k}, {k, k, 0}};
    const int32_t res[2] = {256, 256};
    RenderPassView v;
    v.SetFromCorners(c, false, res, 1.0f);
    for (int32_t p = 0; p < arr.total; ++p) arr.GetPass(p).SetView(v);
  }

  // The chunks the pass's entries hold, in draw order, as (first gelm, count).
  std::vector<std::pair<uint32_t, uint32_t>> CollectedChunks(int32_t pass) const
  {
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& bucket : r->renderPassArr.GetPass(pass).buckets)
      for (const RenderPassRAEntry& en : bucket)
        for (const _CompiledQuadChunk* c = en.ratom->chunks; c; c = c->next)
          out.emplace_back((c->index & 0xFFFFFu) << 10, c->word >> 21);
    return out;
  }

  rendtest::TempDir dir;
  std::unique_ptr<_StreamRec> stream;
  std::unique_ptr<_KmRendVScene> scene; // outlives the renderer
  std::unique_ptr<_KEVVRenderer> r;
  _Entity* e = nullptr;
};

TEST_F(KevvDrawTest, CollectedRAtomsBecomeBatchedInstancedQuadDraws)
{
  SetUpPasses();
  r->RenderCollectRAs(0);
  const uint32_t atoms = r->renderPassArr.GetPass(3).EntryCount();
  const std::vector<std::pair<uint32_t, uint32_t>> chunks = CollectedChunks(3);
  ASSERT_GT(atoms, 1u);
  ASSERT_EQ(chunks.size(), size_t(atoms)) << "one chunk of 100 gelms per R-atom";

  struct Case
  {
    float batching, limit;
  };
  for (const Case& c : {Case{1, 256}, Case{1, 4}, Case{0, 256}}) {
    SCOPED_TRACE(::testing::Message() << "batching " << c.batching << " limit " << c.limit);
    ke::KELog::SetValue("DevRend/AtomBatching", c.batching);
    ke::KELog::SetValue("DevRend/AtomBatchRanges", c.limit);
    const size_t before = Draws().size();
    uint32_t plans = 0;
    {
      Loader l(object);
      object.currentPassIndex = 3;
      r->DrawCollectedRAs(3, &l);
      plans = l.plansBuilt;
    }
    const std::vector<ke::render::RecordedDraw> all = Draws();
    const std::vector<ke::render::RecordedDraw> draws(all.begin() + long(before), all.end());
    // The ranges in draw order are the collected chunks as instanced quads.
    std::vector<std::pair<uint32_t, uint32_t>> drawn;
    for (const ke::render::RecordedDraw& d : draws)
      for (uint32_t i = 0; i < d.rangeCount; ++i) {
        EXPECT_EQ(d.ranges[i].first, 0u);
        EXPECT_EQ(d.ranges[i].count, 4u);
        drawn.emplace_back(d.ranges[i].firstInstance, d.ranges[i].instanceCount);
      }
    EXPECT_EQ(drawn, chunks);
    const size_t expected = c.batching == 0 ? atoms : (atoms + size_t(c.limit) - 1) / size_t(c.limit);
    EXPECT_EQ(draws.size(), expected);
    EXPECT_EQ(plans, c.batching != 0 ? 1u : 0u);
  }
  EXPECT_EQ(object.producer.lastState.passIndex, 3u);
  EXPECT_EQ(object.producer.lastState.textureIndex, 5);
}

// With the separate-pass lists off, the legacy lists the collect phase queues reach the
// loader as well: every R-atom's chunk becomes an instanced-quad range.
TEST_F(KevvDrawTest, WithoutThePassArrayTheLegacyListsDrawThroughTheLoader)
{
  r->renderPassArr.ResetAll();
  r->renderPassArr.enabled = false;
  r->RenderCollectRAs(0);
  const size_t before = Draws().size();
  {
    Loader l(object);
    object.currentPassIndex = 0;
    r->DrawCollectedRAs(0, &l);
  }
  const std::vector<ke::render::RecordedDraw> all = Draws();
  size_t ranges = 0;
  uint64_t instances = 0;
  for (size_t d = before; d < all.size(); ++d)
    for (uint32_t i = 0; i < all[d].rangeCount; ++i) {
      ++ranges;
      instances += all[d].ranges[i].instanceCount;
    }
  EXPECT_GT(ranges, 1u);
  EXPECT_EQ(ranges, size_t(scene->drawStats.ratoms));
  EXPECT_EQ(instances, 100u * ranges) << "one chunk of 100 gelms per R-atom";
  EXPECT_EQ(object.producer.lastState.textureIndex, 5);
}

} // namespace
