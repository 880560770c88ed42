// The ambient occlusion recorder: its checks, the two textures it makes and waits for, the
// four passes it records and the composite variants.
#include "Render/PreRender/AmbientOcclusion.h"
#include "Render/PreRender/Tests/ScriptedPassFixture.h"

#include "Render/Backend/Null/BackendNull.h"

#include <cmath>
#include <functional>
#include <random>

namespace ke::render {
namespace {

using R = FullscreenPassResult;

TEST(SsaoData, NoiseAndKernelTables)
{
  const std::array<uint8_t, 256> noise = MakeSsaoNoise();
  EXPECT_EQ(noise[0], 92);
  EXPECT_EQ(noise[1], 246);
  EXPECT_EQ(noise[2], 238);
  EXPECT_EQ(noise[3], 121);
  EXPECT_EQ(MakeSsaoNoise(), noise); // freshly seeded every time
  // Skipping 255 outputs makes the next one belong to index 255. The match shows that the table
  // takes the low byte of one generator output per entry, in order, from seed 5489.
  std::mt19937 mt(5489u);
  mt.discard(255);
  EXPECT_EQ(noise[255], uint8_t(mt() & 0xFF));

  // The expected values are rounded to four decimals, so they can be off by up to 0.00005, which
  // is the tolerance used below.
  const float first[4][3] = {{0.7201f, -0.5235f, 0.4554f},
                             {0.8888f, -0.3255f, -0.3225f},
                             {-0.9750f, -0.2218f, -0.0150f},
                             {0.9385f, -0.1517f, -0.3103f}};
  for (int i = 0; i < 4; ++i)
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(kSsaoKernel[i][c], first[i][c], 5e-5f) << i << c;
  // The directions have unit length and cover the full sphere: some point clearly towards +z and
  // some towards -z, not just one hemisphere.
  bool up = false, down = false;
  for (const auto& v : kSsaoKernel) {
    EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1.0f, 1e-5f);
    up |= v[2] > 0.5f;
    down |= v[2] < -0.5f;
  }
  EXPECT_TRUE(up && down);
}

// Starts from settings and sources that pass the argument checks, with a depth attachment and
// occlusion on, so a test changes just the value it is about.
class Ssao : public test::ScriptedPasses
{
public:
  void SetUp() override
  {
    ScriptedPasses::SetUp();
    AddDepth();
    src.ssaoVertex = "sv";
    src.ssaoFragment = "sf";
    src.blurVertex = "bv";
    src.blurFragment = "bf";
    src.compositeVertex = "cv";
    src.compositeFragment = "cf";
    s.near = 0.1f;
    s.far = 100.0f;
    s.radius = 0.5f;
    s.intensity = 1.0f;
    s.ssaoEnabled = 1;
  }
  // Makes the textures and every pipeline the call may ask for ready.
  void MakeReady()
  {
    // This call has to come first, because it creates the two texture handles whose state is then
    // set to ready. It is skipped itself, as the textures are not ready yet.
    pre.RenderSSAO(target, src, s);
    SetState(pre.ssaoNoise, 2);
    SetState(pre.ssaoKernel, 2);
    Pipeline(5, 2, "bv", "bf");
    Pipeline(6, 2, "sv", "sf");
    Pipeline(7, 2, "cv", "cf");
    Pipeline(8, 2, "cv", "cf");
  }
  SsaoPassSources src;
  SsaoSettings s;
};

TEST_F(Ssao, ArgumentChecks)
{
  using Change = std::function<void(Ssao&)>;
  // Invalid values and unusable targets give Failed. A target without depth gives Skipped, and
  // that holds for fog alone too, since fog also reads depth.
  const std::vector<std::tuple<const char*, Change, R>> cases = {
      {"radius 0", [](Ssao& t) { t.s.radius = 0.0f; }, R::Failed},
      {"ssaoEnabled 2", [](Ssao& t) { t.s.ssaoEnabled = 2; }, R::Failed},
      {"fogEnabled 2", [](Ssao& t) { t.s.fogEnabled = 2; }, R::Failed},
      {"far below near", [](Ssao& t) { t.s.far = 0.05f; }, R::Failed},
      {"negative intensity", [](Ssao& t) { t.s.intensity = -1.0f; }, R::Failed},
      {"1 x 1 target", [](Ssao& t) { t.target.width = t.target.height = 1; }, R::Failed},
      {"dead target", [](Ssao& t) { t.target.handle = {}; }, R::Failed},
      {"no depth", [](Ssao& t) { t.target.attachmentMask = uint64_t(RTAttachmentFlags::Color0); }, R::Skipped},
      {"fog only, no depth",
       [](Ssao& t) {
         t.s.ssaoEnabled = 0;
         t.s.fogEnabled = 1;
         t.target.attachmentMask = uint64_t(RTAttachmentFlags::Color0);
       },
       R::Skipped},
  };
  for (const auto& [name, change, expected] : cases) {
    Ssao& t = *this;
    const SsaoSettings keepS = s;
    const RenderTargetInfo keepT = target;
    change(t);
    // Set beforehand so that the check below proves a refused call clears the mark left by an
    // earlier one.
    pre.compositeRecorded = true;
    EXPECT_EQ(pre.RenderSSAO(target, src, s), expected) << name;
    EXPECT_FALSE(pre.compositeRecorded) << name;
    // Undoes the change, so that the next case again differs from the valid setup in one respect.
    s = keepS;
    target = keepT;
  }
  EXPECT_EQ(Passes(), 0u);
  EXPECT_FALSE(pre.ssaoNoise.IsValid()); // nothing was made for a refused call
}

TEST_F(Ssao, TexturesAreMadeOnceAndWaitedFor)
{
  // The creating frame: not ready yet, nothing recorded.
  EXPECT_EQ(pre.RenderSSAO(target, src, s), R::Skipped);
  EXPECT_EQ(Passes(), 0u);
  ASSERT_EQ(gpu.textures.size(), 2u);
  EXPECT_EQ(gpu.textures[0].name, "SSAO noise");
  EXPECT_EQ(gpu.textures[0].format, PixelFormat::RGBA8888);
  EXPECT_EQ(gpu.textures[0].width, 8u);
  EXPECT_EQ(gpu.textures[1].name, "SSAO kernel");
  EXPECT_EQ(gpu.textures[1].format, PixelFormat::RGBA32f);
  const auto noise = MakeSsaoNoise();
  EXPECT_TRUE(std::equal(noise.begin(), noise.end(), gpu.textures[0].initialData.begin()));
  // 64 directions at four 32-bit floats each, 16 bytes per texel, make 1024 bytes.
  ASSERT_EQ(gpu.textures[1].initialData.size(), 64u * 16u);
  float w;
  // Byte 12 is where the fourth float of the first texel starts. The kernel has three components,
  // so the fourth is filled with 0.
  std::memcpy(&w, gpu.textures[1].initialData.data() + 12, 4);
  EXPECT_EQ(w, 0.0f);
  // Nothing has marked the textures ready, so a second call still waits.
  EXPECT_EQ(pre.RenderSSAO(target, src, s), R::Skipped);
  EXPECT_EQ(gpu.textures.size(), 2u); // kept, not made again

  // A refused creation is retried on the next call.
  PreRender fresh;
  fresh.Connect(&gpu, nullptr, 12, false);
  ASSERT_TRUE(test::BeginTestFrame(fresh.GetRecorder(), gpu, 1));
  gpu.refuseTextures = true;
  // A refused creation is Failed, while a texture that exists but is not ready is Skipped. The
  // next call moves from the first result to the second, which shows that the failure is not
  // remembered.
  EXPECT_EQ(fresh.RenderSSAO(target, src, s), R::Failed);
  gpu.refuseTextures = false;
  EXPECT_EQ(fresh.RenderSSAO(target, src, s), R::Skipped);
  EXPECT_TRUE(fresh.ssaoNoise.IsValid());
  fresh.Disconnect();
}

TEST_F(Ssao, RecordsEvaluationBlursAndComposite)
{
  MakeReady();
  // Distinct values in single fields make it possible to recognise below which constant slot each
  // field lands in.
  s.proj.row[0].x = 3.0f;
  s.cameraPos = {1.0f, 2.0f, 3.0f};
  s.user.row[3].w = 9.0f;
  const size_t before = Passes();
  ASSERT_EQ(pre.RenderSSAO(target, src, s), R::Recorded);
  ASSERT_EQ(Passes(), before + 4);
  EXPECT_TRUE(pre.compositeRecorded);

  struct Expect
  {
    uint32_t kind, stage;
    std::array<uint8_t, 4> inputs;
    uint8_t output;
    uint32_t flags;
  };
  // Evaluation, two blurs and the composite, in that order. Both blurs share pipeline kind 5 and
  // differ in stage, inputs, output and constants. Just the composite carries the copy-back flag.
  const Expect expected[4] = {{6, 5, {3, 8, 9, 0}, 1, 0},
                              {5, 6, {5, 0, 0, 0}, 2, 0},
                              {5, 7, {6, 0, 0, 0}, 1, 0},
                              {7, 8, {1, 5, 0, 0}, 0, kFullscreenCopyBack}};
  for (size_t i = 0; i < 4; ++i) {
    const RecordedFullscreenPass& p = Pass(before + i);
    EXPECT_EQ(p.effectKind, expected[i].kind) << i;
    EXPECT_EQ(p.renderStage, expected[i].stage) << i;
    EXPECT_EQ(p.inputKinds, expected[i].inputs) << i;
    EXPECT_EQ(p.outputKind, expected[i].output) << i;
    EXPECT_EQ(p.flags, expected[i].flags) << i;
  }
  const RecordedFullscreenPass& eval = Pass(before);
  EXPECT_TRUE(eval.texture1.IsValid());
  EXPECT_TRUE(eval.texture2.IsValid());
  // Slot 16 receives the first element of the projection. Slots 34 to 37 hold near, far, radius
  // and intensity in that order.
  EXPECT_EQ(Slot(eval, 16), 3.0f);
  EXPECT_EQ(Slot(eval, 32), 120.0f); // 960 / 8
  EXPECT_EQ(Slot(eval, 33), 67.5f);  // 540 / 8
  EXPECT_EQ(Slot(eval, 34), 0.1f);
  EXPECT_EQ(Slot(eval, 35), 100.0f);
  EXPECT_EQ(Slot(eval, 36), 0.5f);
  EXPECT_EQ(Slot(eval, 37), 1.0f);
  // The blur direction is a constant: the first blur has 1 in slot 0 and 0 in slot 1, the second
  // has 1 in slot 1. This lets one pipeline serve both.
  EXPECT_EQ(Slot(Pass(before + 1), 0), 1.0f);
  EXPECT_EQ(Slot(Pass(before + 1), 1), 0.0f);
  EXPECT_EQ(Slot(Pass(before + 2), 1), 1.0f);
  const RecordedFullscreenPass& c = Pass(before + 3);
  // The camera position starts at slot 16, so its z of 3 lands in slot 18. Slot 0 is read as an
  // integer and holds the occlusion switch.
  EXPECT_EQ(Slot(c, 16), 1.0f);
  EXPECT_EQ(Slot(c, 18), 3.0f);
  EXPECT_EQ(Slot(c, 62), 9.0f);
  EXPECT_EQ(IntSlot(c, 0), 1);

  // Intensity 0 records as well.
  s.intensity = 0.0f;
  // Zero is the lowest accepted intensity; ArgumentChecks shows a negative one failing.
  EXPECT_EQ(pre.RenderSSAO(target, src, s), R::Recorded);
}

TEST_F(Ssao, CompositeVariants)
{
  MakeReady();
  ResourceHandle skyTexture = test::FakeHandleTable::Issue(gpu.mTable);
  // The sources hold a pointer to this local handle, so it has to outlive the calls that use them.
  src.skyTexture = &skyTexture;
  src.skyCompositeFragment = "skyf";

  struct Case
  {
    const char* name;
    uint32_t ssao, fog, skyState;
    bool skyPipelineReady;
    uint32_t kind, stage;
    std::array<uint8_t, 4> inputs;
  };
  // Fog selects kind 8 in place of 7, and kind 18 once both the sky texture and its pipeline are
  // ready. The second input is 5 with occlusion and 1 without, the third is 3 with fog, and the
  // fourth is 8 with the sky. The plain case has a ready sky but no fog, so the sky goes unused.
  const Case cases[] = {
      {"plain", 0, 0, 2, true, 7, 8, {1, 1, 0, 0}},
      {"fog only", 0, 1, 1, true, 8, 10, {1, 1, 3, 0}}, // sky still uploading: plain fog
      {"fog and ssao", 1, 1, 1, true, 8, 9, {1, 5, 3, 0}},
      {"sky pipeline building", 0, 1, 2, false, 8, 10, {1, 1, 3, 0}},
      {"sky", 0, 1, 2, true, 18, 10, {1, 1, 3, 8}},
      {"sky with ssao", 1, 1, 2, true, 18, 9, {1, 5, 3, 8}},
  };
  for (const Case& k : cases) {
    s.ssaoEnabled = k.ssao;
    s.fogEnabled = k.fog;
    SetState(skyTexture, k.skyState);
    pre.RenderSSAO(target, src, s); // asks for the sky pipeline once it may be used
    // The sky pipeline may sit in the pending or the current slot, depending on the cases before,
    // so both are set. State 1 keeps it unready and forces the fallback to plain fog.
    if (pre.builtinPasses[18].pending.IsValid())
      SetState(pre.builtinPasses[18].pending, k.skyPipelineReady ? 2 : 1);
    if (pre.builtinPasses[18].current.IsValid())
      SetState(pre.builtinPasses[18].current, k.skyPipelineReady ? 2 : 1);
    ASSERT_EQ(pre.RenderSSAO(target, src, s), R::Recorded) << k.name;
    // The composite is recorded last in a call, so it is at the back whether or not occlusion
    // passes precede it.
    const RecordedFullscreenPass& c = Frame().mFullscreenPasses.back();
    EXPECT_EQ(c.effectKind, k.kind) << k.name;
    EXPECT_EQ(c.renderStage, k.stage) << k.name;
    EXPECT_EQ(c.inputKinds, k.inputs) << k.name;
    EXPECT_EQ(c.texture1.IsValid(), k.kind == 18) << k.name;
    EXPECT_EQ(IntSlot(c, 0), int32_t(k.ssao)) << k.name;
    EXPECT_TRUE(pre.compositeRecorded) << k.name;
  }
}

TEST_F(Ssao, CompositeStillBuildingRecordsButIsNotMarked)
{
  s.ssaoEnabled = 0;
  // The composite is handed out pending: recorded, but not counted as composited.
  ASSERT_EQ(pre.RenderSSAO(target, src, s), R::Recorded);
  EXPECT_FALSE(pre.compositeRecorded);
  gpu.mRefuseReservations = true;
  PreRender fresh;
  fresh.Connect(&gpu, nullptr, 12, false);
  ASSERT_TRUE(test::BeginTestFrame(fresh.GetRecorder(), gpu, 1));
  // A new recorder is needed because the first one already holds its composite pipeline. With
  // reservations refused there is no handle to record with, so the result is Failed instead of a
  // pending pass.
  EXPECT_EQ(fresh.RenderSSAO(target, src, s), R::Failed);
  fresh.Disconnect();
}

TEST(SsaoNull, NoFrameOnTheNullBackendSkips)
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::Null;
  BackendNull backend(settings);
  PreRender pre;
  pre.ConnectBackend(backend);
  SsaoSettings s;
  s.ssaoEnabled = 7; // not even looked at
  pre.compositeRecorded = true;
  // A switch value of 7 would fail the argument checks, so Skipped shows that the missing frame is
  // noticed first. The mark is cleared even on this early exit.
  EXPECT_EQ(pre.RenderSSAO({}, {}, s), R::Skipped);
  EXPECT_FALSE(pre.compositeRecorded);
  pre.Disconnect();
}

} // namespace
} // namespace ke::render
