// The post-processing pass recorders (the records each appends, their checks) and the UI
// window pass (its checks and the operation it appends).
#include "Render/PreRender/PostProcessPasses.h"
#include "Render/PreRender/Tests/ScriptedPassFixture.h"

#include "Render/Backend/Null/BackendNull.h"

#include <cmath>
#include <functional>
#include <limits>

namespace ke::render {
namespace {

using R = FullscreenPassResult;
// Comparisons with NaN are false, so a plain range test such as x < 0 lets it through. The
// recorders have to refuse it explicitly, which the tables below check.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The base class supplies the target, the fake GPU and the pre-render. This fixture adds
// parameters the recorders accept, so that a failing case needs to break just one of them.
class PostProcess : public test::ScriptedPasses
{
public:
  void SetUp() override
  {
    ScriptedPasses::SetUp();
    AddDepth();
    // The reflections recorder skips a target without Color1, so the shared target has to carry
    // it.
    target.attachmentMask |= uint64_t(RTAttachmentFlags::Color1);
    sky = test::FakeHandleTable::Issue(gpu.mTable);
    // State 2 is what lets the god rays record. With the sky in state 1 the same call is skipped.
    SetState(sky, 2);
    dof.near = 0.1f;
    dof.far = 10.0f;
    // The last float of the matrix gets a value of its own, so that finding 7 at slot 37 shows
    // where the matrix ends in the constants.
    dof.viewProjPersp.row[3].w = 7.0f;
    rays.sun.w = 0.5f;
    // The first value is the one the checks vary: 8 is accepted and 65 is refused, while 0 is
    // accepted only if the flare gives the pass something to do.
    rays.rays = {8.0f, 0.5f, 0.5f, 0.0f};
    rays.raysTint.w = 1.0f;
    rays.flare.z = 1.0f;
    rays.cameraPos = {1.0f, 2.0f, 3.0f};
  }
  // Every built-in pass ready, so the recorders record.
  void AllReady()
  {
    // A pipeline may sit in either handle of its record, so both are marked. Empty handles are
    // passed over because they name no table entry whose state could be set.
    for (BuiltinPassRecord& r : pre.builtinPasses)
      for (ResourceHandle* h : {&r.pending, &r.current})
        if (h->IsValid()) SetState(*h, 2);
  }
  // Calls the recorder twice: the first builds its pipelines, which are then made ready.
  R Ready(const std::function<R()>& call)
  {
    // The result of this first call is dropped, since new pipelines are still building. If they
    // were ready from an earlier case, this call records too, so callers must find their passes
    // from the end of the list and not from the count they took before.
    call();
    AllReady();
    return call();
  }

  ResourceHandle sky;
  DepthOfFieldParams dof;
  GodRaysParams rays;
  OutlineParams outline;
  SsrParams ssr;
  TwoPassSources two{"v1", "f1", "v2", "f2"};
};

// The expected fields of one recorded pass. The pipeline flag defaults to true because only the
// first depth of field pass is recorded without a pipeline.
struct PassShape
{
  uint32_t kind, stage;
  std::array<uint8_t, 4> inputs;
  uint8_t output;
  uint32_t flags;
  bool pipeline = true;
};

// Each row names a recorder call and the passes it must append, in order. The calls take the
// fixture as a parameter, so the table itself holds no state.
TEST_F(PostProcess, EachRecorderAppendsItsPasses)
{
  // In the table, passes with output kind 0 carry this flag, except the outline's first pass,
  // which has the stencil and clear flags instead.
  constexpr uint32_t kCopy = kFullscreenCopyBack;
  using Call = std::function<R(PostProcess&)>;
  const std::vector<std::tuple<const char*, Call, std::vector<PassShape>>> cases = {
      {"tone mapping", [](PostProcess& t) { return t.pre.RecordTonemapping(t.target, "v", "f", 0.5f, 2.0f); },
       {{1, 11, {1, 0, 0, 0}, 0, kCopy}}},
      {"screen transition",
       [](PostProcess& t) { return t.pre.RecordScreenColor(t.target, 0, "v", "f", {{1, 0, 0, 1}, 3}); },
       {{2, 17, {1, 0, 0, 0}, 0, kCopy}}},
      {"fxaa", [](PostProcess& t) { return t.pre.RecordFxaa(t.target, "v", "f", {0.75f, 0.166f, 0.0833f}); },
       {{3, 12, {1, 0, 0, 0}, 0, kCopy | kFullscreenTexelSize}}},
      {"depth of field", [](PostProcess& t) { return t.pre.RecordDepthOfField(t.target, "v", "f", t.dof); },
       {{0, 14, {0, 0, 0, 0}, 1, 0, false}, {4, 13, {1, 5, 3, 0}, 0, kCopy | kFullscreenTexelSize}}},
      {"blur", [](PostProcess& t) { return t.pre.RecordSeparableBlur(t.target, "v", "f"); },
       {{5, 6, {1, 0, 0, 0}, 0, kCopy}, {5, 7, {1, 0, 0, 0}, 0, kCopy}}},
      {"reflections", [](PostProcess& t) { return t.pre.RecordScreenSpaceReflections(t.target, t.two, t.ssr); },
       {{9, 16, {3, 0, 0, 0}, 3, 0}, {10, 15, {1, 2, 3, 7}, 0, kCopy}}},
      {"outline", [](PostProcess& t) { return t.pre.RecordOutline(t.target, t.two, t.outline); },
       {{11, 19, {0, 0, 0, 0}, 0, kFullscreenStencil | kFullscreenClearOutput}, {12, 18, {4, 0, 0, 0}, 4, 0}}},
      {"god rays",
       [](PostProcess& t) { return t.pre.RecordGodRays(t.target, "rv", "rf", "cv", "cf", t.sky, t.rays); },
       {{19, 22, {1, 3, 8, 0}, 1, 0}, {20, 23, {1, 5, 0, 0}, 0, kCopy}}},
  };
  for (const auto& [name, call, shapes] : cases) {
    const size_t before = Passes();
    // The init-capture gives the lambda an ordinary reference to the structured binding, which not
    // every compiler lets a lambda capture by default. The assertion stops the test here because
    // the index arithmetic below relies on the passes being there.
    ASSERT_EQ(Ready([&, &call = call] { return call(*this); }), R::Recorded) << name;
    // Counted back from the end: with 10 passes recorded and two shapes expected, the comparison
    // starts at pass 8.
    const size_t first = Passes() - shapes.size();
    // Without this check a recorder that appended too few passes would be compared against those
    // of the case before it.
    ASSERT_GE(first, before) << name;
    for (size_t i = 0; i < shapes.size(); ++i) {
      const RecordedFullscreenPass& p = Pass(first + i);
      EXPECT_EQ(p.effectKind, shapes[i].kind) << name << i;
      EXPECT_EQ(p.renderStage, shapes[i].stage) << name << i;
      EXPECT_EQ(p.inputKinds, shapes[i].inputs) << name << i;
      EXPECT_EQ(p.outputKind, shapes[i].output) << name << i;
      EXPECT_EQ(p.flags, shapes[i].flags) << name << i;
      EXPECT_EQ(p.pipeline.IsValid(), shapes[i].pipeline) << name << i;
    }
  }
  // Constants of a few: where the blocks land.
  ASSERT_EQ(pre.RecordTonemapping(target, "v", "f", 0.5f, 2.0f), R::Recorded);
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 1), 2.0f);
  ASSERT_EQ(pre.RecordScreenColor(target, 1, "v", "f", {{0.25f, 0, 0, 1}, 3}), R::Recorded);
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 0), 0.25f);
  // Slot 0 reads 0.25 as a float and 3 as an integer in the same pass, so the two kinds of
  // constant do not share storage.
  EXPECT_EQ(IntSlot(Frame().mFullscreenPasses.back(), 0), 3);
  EXPECT_TRUE(pre.builtinPasses[2].pending.IsValid()); // selector 1 is pass 2
  ASSERT_EQ(pre.RecordFxaa(target, "v", "f", {0.75f, 0.166f, 0.0833f}), R::Recorded);
  // The three values lie next to each other from slot 2, so the first is found at 2 and the third
  // at 4.
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 2), 0.75f);
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 4), 0.0833f);
  ASSERT_EQ(pre.RecordDepthOfField(target, "v", "f", dof), R::Recorded);
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 2), 0.1f);
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 37), 7.0f);
  ASSERT_EQ(pre.RecordSeparableBlur(target, "v", "f"), R::Recorded);
  // The two blur passes differ in their axis: the earlier one has its 1 in slot 0, the later one
  // in slot 1.
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 1), 1.0f);
  EXPECT_EQ(Slot(Pass(Passes() - 2), 0), 1.0f);
  outline.highlightColor.w = 0.5f;
  ASSERT_EQ(pre.RecordOutline(target, two, outline), R::Recorded);
  // The colour's w is its fourth float, so finding it at slot 7 places the colour in slots 4 to 7.
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 7), 0.5f);
  rays.flare.x = 4.0f;
  ASSERT_EQ(pre.RecordGodRays(target, "rv", "rf", "cv", "cf", sky, rays), R::Recorded);
  EXPECT_EQ(Slot(Frame().mFullscreenPasses.back(), 4), 4.0f);
  // The camera position is 1, 2, 3, so its z at slot 34 puts x at 32. The four ray values follow
  // further on, with x = 8 at slot 39 and w = 0 at slot 42.
  EXPECT_EQ(Slot(Pass(Passes() - 2), 34), 3.0f);
  EXPECT_EQ(Slot(Pass(Passes() - 2), 42), 0.0f);
  EXPECT_EQ(Slot(Pass(Passes() - 2), 39), 8.0f);
  EXPECT_TRUE(Pass(Passes() - 2).texture1.IsValid());
}

// Each row breaks one condition and states the result. Bad parameters give Failed, but what a
// missing attachment gives depends on the recorder: without depth, depth of field fails while
// reflections and god rays are skipped.
TEST_F(PostProcess, ChecksGiveTheirResults)
{
  using Call = std::function<R(PostProcess&)>;
  // The mask is replaced, but Color1 is kept, so the reflections row is skipped for its missing
  // depth and not for its missing normals.
  auto noDepth = [](PostProcess& t) {
    t.target.attachmentMask = uint64_t(RTAttachmentFlags::Color0) | uint64_t(RTAttachmentFlags::Color1);
  };
  const std::vector<std::tuple<const char*, Call, R>> cases = {
      {"tone mapping NaN", [](PostProcess& t) { return t.pre.RecordTonemapping(t.target, "v", "f", kNaN, 1.0f); },
       R::Failed},
      {"tone mapping infinite",
       [](PostProcess& t) { return t.pre.RecordTonemapping(t.target, "v", "f", 1.0f, INFINITY); }, R::Failed},
      {"screen selector 2", [](PostProcess& t) { return t.pre.RecordScreenColor({}, 2, "v", "f", {}); }, R::Skipped},
      {"screen colour NaN",
       [](PostProcess& t) { return t.pre.RecordScreenColor(t.target, 0, "v", "f", {{0, kNaN, 0, 0}, 0}); },
       R::Failed},
      {"fxaa NaN", [](PostProcess& t) { return t.pre.RecordFxaa(t.target, "v", "f", {kNaN, 0, 0}); }, R::Failed},
      {"dof without depth",
       [&](PostProcess& t) {
         noDepth(t);
         return t.pre.RecordDepthOfField(t.target, "v", "f", t.dof);
       },
       R::Failed},
      {"dof far below near",
       [](PostProcess& t) {
         // Near is 0.1 in the fixture, so a far plane of 0.05 turns the range around.
         t.dof.far = 0.05f;
         return t.pre.RecordDepthOfField(t.target, "v", "f", t.dof);
       },
       R::Failed},
      {"dof 1 wide",
       [](PostProcess& t) {
         t.target.width = 1;
         return t.pre.RecordDepthOfField(t.target, "v", "f", t.dof);
       },
       R::Failed},
      {"ssr 7 wide",
       [](PostProcess& t) {
         t.target.width = 7;
         return t.pre.RecordScreenSpaceReflections(t.target, t.two, t.ssr);
       },
       R::Skipped},
      {"ssr without normals",
       [](PostProcess& t) {
         t.target.attachmentMask &= ~uint64_t(RTAttachmentFlags::Color1);
         return t.pre.RecordScreenSpaceReflections(t.target, t.two, t.ssr);
       },
       R::Skipped},
      {"ssr without depth",
       [&](PostProcess& t) {
         noDepth(t);
         return t.pre.RecordScreenSpaceReflections(t.target, t.two, t.ssr);
       },
       R::Skipped},
      {"outline on Depth32",
       [](PostProcess& t) {
         // Depth32 has no stencil part, and the outline's first pass is recorded with the stencil
         // flag.
         t.target.attachmentInfos[1].description.format = PixelFormat::Depth32;
         return t.pre.RecordOutline(t.target, t.two, t.outline);
       },
       R::Skipped},
      {"god rays without rays or flare",
       [](PostProcess& t) {
         // The fixture's flare.z stays at 1 here and the call still fails, so that value does not
         // count as a flare.
         t.rays.rays.x = 0.0f;
         return t.pre.RecordGodRays(t.target, "rv", "rf", "cv", "cf", t.sky, t.rays);
       },
       R::Failed},
      {"god rays sun 0",
       [](PostProcess& t) {
         t.rays.sun.w = 0.0f;
         return t.pre.RecordGodRays(t.target, "rv", "rf", "cv", "cf", t.sky, t.rays);
       },
       R::Failed},
      {"god rays 65 rays",
       [](PostProcess& t) {
         t.rays.rays.x = 65.0f;
         return t.pre.RecordGodRays(t.target, "rv", "rf", "cv", "cf", t.sky, t.rays);
       },
       R::Failed},
      {"god rays sky uploading",
       [](PostProcess& t) {
         t.SetState(t.sky, 1);
         return t.pre.RecordGodRays(t.target, "rv", "rf", "cv", "cf", t.sky, t.rays);
       },
       R::Skipped},
      {"god rays without depth",
       [&](PostProcess& t) {
         noDepth(t);
         return t.pre.RecordGodRays(t.target, "rv", "rf", "cv", "cf", t.sky, t.rays);
       },
       R::Skipped},
      {"god rays 1 high",
       [](PostProcess& t) {
         t.target.height = 1;
         return t.pre.RecordGodRays(t.target, "rv", "rf", "cv", "cf", t.sky, t.rays);
       },
       R::Failed},
      {"god rays pipelines building",
       [](PostProcess& t) { return t.pre.RecordGodRays(t.target, "rv", "rf", "cv", "cf2", t.sky, t.rays); },
       R::Building},
      {"blur on a dead target", [](PostProcess& t) { return t.pre.RecordSeparableBlur({}, "v", "f"); }, R::Failed},
  };
  for (const auto& [name, call, expected] : cases) {
    // The rows change the fixture itself, so its parameters are copied first and put back
    // afterwards. Otherwise a row would also see the damage done by those before it.
    const RenderTargetInfo keepTarget = target;
    const DepthOfFieldParams keepDof = dof;
    const GodRaysParams keepRays = rays;
    const size_t before = Passes();
    EXPECT_EQ(call(*this), expected) << name;
    // No refused, skipped or building call may leave a pass behind, not even the first half of a
    // two-pass effect.
    EXPECT_EQ(Passes(), before) << name;
    target = keepTarget;
    dof = keepDof;
    rays = keepRays;
    // The sky's state lives in the handle table and not in the copies above, so it is reset on its
    // own.
    SetState(sky, 2);
  }
  // flare alone makes god rays worth recording.
  rays.rays.x = 0.0f;
  // With rays.x at 0, flare.w is the value that makes the difference between Failed and Recorded.
  rays.flare.w = 0.5f;
  EXPECT_EQ(Ready([&] { return pre.RecordGodRays(target, "rv", "rf", "cv", "cf", sky, rays); }), R::Recorded);

  // Refused pipelines fail every recorder before anything is recorded.
  PreRender fresh;
  // A new pre-render has no pipelines yet, so it must reserve handles for them. The fixture's own
  // may already hold some from the rows above and would not reach the refusal.
  fresh.Connect(&gpu, &gpu, 12, false);
  ASSERT_TRUE(test::BeginTestFrame(fresh.GetRecorder(), gpu, 1));
  // Switched on once the frame has begun and off before the disconnect, so that only the three
  // recorder calls meet it.
  gpu.mRefuseReservations = true;
  EXPECT_EQ(fresh.RecordFxaa(target, "v", "f", {}), R::Failed);
  EXPECT_EQ(fresh.RecordDepthOfField(target, "v", "f", dof), R::Failed);
  EXPECT_EQ(fresh.RecordOutline(target, two, outline), R::Failed);
  gpu.mRefuseReservations = false;
  fresh.Disconnect();
}

// The arguments here would give Failed inside a frame, such as the NaN exposure and the null mesh.
// Getting Skipped shows that the frame test comes before the argument checks.
TEST(PostProcessNull, RecordersWithoutAFrameSkip)
{
  RenderDeviceSettings settings;
  settings.deviceKind = BackendType::Null;
  BackendNull backend(settings);
  PreRender pre;
  pre.ConnectBackend(backend);
  const RenderTargetInfo none;
  EXPECT_EQ(pre.RecordTonemapping(none, "", "", kNaN, 0), R::Skipped);
  EXPECT_EQ(pre.RecordScreenColor(none, 0, "", "", {}), R::Skipped);
  EXPECT_EQ(pre.RecordFxaa(none, "", "", {}), R::Skipped);
  EXPECT_EQ(pre.RecordDepthOfField(none, "", "", {}), R::Skipped);
  EXPECT_EQ(pre.RecordSeparableBlur(none, "", ""), R::Skipped);
  EXPECT_EQ(pre.RecordScreenSpaceReflections(none, {}, {}), R::Skipped);
  EXPECT_EQ(pre.RecordOutline(none, {}, {}), R::Skipped);
  EXPECT_EQ(pre.RecordGodRays(none, "", "", "", "", {}, {}), R::Skipped);
  EXPECT_EQ(pre.RecordUiWindow(nullptr, {}, 0.0f, {}, {}, "", ""), R::Skipped);
  pre.Disconnect();
}

class Mesh : public UiWindowMesh
{
public:
  // Round brackets matter for the vectors: they mean a count and a fill value, where braces would
  // make a list of two elements. The contents are arbitrary, as the tests look only at sizes.
  explicit Mesh(uint32_t indexCount) : vertices(44 * 4, 7), indices(indexCount, 1) {}
  // The span points into this object's vector, so it is valid only while the mesh lives. That is
  // why a recorded window has to keep the mesh.
  std::span<const uint8_t> GetVertexData() const override { return vertices; }
  std::span<const uint32_t> GetIndices() const override { return indices; }
  std::vector<uint8_t> vertices;
  std::vector<uint32_t> indices;
};

// The baseline is one mesh of 12 indices, two ready textures and two ranges that take half the
// indices each. Tests record it as it is or spoil one part of it.
class UiWindow : public test::ScriptedPasses
{
public:
  void SetUp() override
  {
    ScriptedPasses::SetUp();
    SetView(0, 800, 600);
    mesh = std::make_shared<Mesh>(12);
    ResourceHandle a = test::FakeHandleTable::Issue(gpu.mTable), b = test::FakeHandleTable::Issue(gpu.mTable);
    SetState(a, 2);
    SetState(b, 2);
    // The second number comes back as the flags of the recorded texture entry.
    textures = {{a, 0}, {b, 1}};
    UiDrawRange r;
    // Six indices make two triangles. Counts of 0 and 4 are refused.
    r.indexCount = 6;
    r.clipMeta = {1, 2, 3, 4};
    r.clipHole.row[3].w = 5.0f;
    UiDrawRange s = r;
    // The second range covers indices 6 to 11 and so ends exactly at the end of the 12, the
    // furthest a range may reach.
    s.firstIndex = 6;
    s.textureIndex = 1;
    ranges = {r, s};
    transform.row[0].x = 2.0f;
  }
  R Record() { return pre.RecordUiWindow(mesh, transform, 1.5f, textures, ranges, "uv", "uf"); }
  // The current view's viewport; the recorder's viewport stays at the origin.
  void SetView(int32_t x, int32_t width, int32_t height)
  {
    // The write goes through currentView, so that index must name an existing record when this is
    // called.
    studio::ViewRecord& view = pre.viewStack.back()[pre.currentView];
    view.viewportX = x;
    view.viewportWidth = width;
    view.viewportHeight = height;
  }
  void Ready()
  {
    // The first call creates the two pipelines, passes 13 and 14, and both must be ready before a
    // window is recorded.
    Record();
    for (uint32_t p : {13u, 14u}) SetState(pre.builtinPasses[p].pending, 2);
  }

  std::shared_ptr<Mesh> mesh;
  std::vector<UiWindowTexture> textures;
  std::vector<UiDrawRange> ranges;
  TMatrix4<float> transform;
};

TEST_F(UiWindow, AppendsTheWindowOperation)
{
  Ready();
  const size_t windows = Frame().mUiWindows.size();
  ASSERT_EQ(Record(), R::Recorded);
  ASSERT_EQ(Frame().mUiWindows.size(), windows + 1);
  const RecordedUiWindow& w = Frame().mUiWindows.back();
  EXPECT_EQ(w.target, 0u); // the default target
  EXPECT_TRUE(FrameAssetRef::FromU64(w.nearestPipeline).IsValid());
  EXPECT_TRUE(FrameAssetRef::FromU64(w.linearPipeline).IsValid());
  EXPECT_NE(w.nearestPipeline, w.linearPipeline);
  EXPECT_EQ(w.viewport.width, 800);
  EXPECT_EQ(w.viewport.height, 600);
  EXPECT_EQ(w.effectTime, 1.5f);
  float t0;
  // The words hold the bits of floats, and memcpy reads them back without breaking the aliasing
  // rules.
  std::memcpy(&t0, &w.windowWords[0], 4);
  EXPECT_EQ(t0, 2.0f);
  ASSERT_EQ(w.drawCommandCount, 2u);
  // The second command is checked because its first index and texture index are not zero, so a
  // field left unset would be noticed.
  const RecordedUiDrawCommand& c = Frame().mUiDrawCommands[w.firstDrawCommand + 1];
  EXPECT_EQ(c.firstIndex, 6u);
  EXPECT_EQ(c.indexCount, 6u);
  EXPECT_EQ(c.textureEntryIndex, 1u);
  float meta0, holeLast;
  std::memcpy(&meta0, &c.constantWords[0], 4);
  // The clip values begin at word 0, and the last float of the clip hole matrix is word 83, which
  // puts its 16 floats in words 68 to 83.
  std::memcpy(&holeLast, &c.constantWords[83], 4);
  EXPECT_EQ(meta0, 1.0f);
  EXPECT_EQ(holeLast, 5.0f);
  ASSERT_EQ(w.textureEntryCount, 2u);
  EXPECT_EQ(Frame().mUiTextureEntries[w.firstTextureEntry + 1].flags, 1u);
  EXPECT_TRUE(Frame().mUiTextureEntries[w.firstTextureEntry].texture.IsValid());
  const auto& geometry = Frame().mUiGeometry[w.geometryIndex];
  EXPECT_EQ(geometry->vertices.size(), 44u * 4);
  // Geometry sizes are in bytes, so the 12 indices of 4 bytes give 48.
  EXPECT_EQ(geometry->indices.size(), 12u * 4);
  EXPECT_EQ(Frame().mOperations.back().kind, RecordedOperationKind::UiWindow);

  // The frame keeps the mesh alive.
  std::weak_ptr<Mesh> weak = mesh;
  // The fixture gives up its pointer, so the mesh can only be alive through the one the frame
  // holds.
  mesh.reset();
  EXPECT_FALSE(weak.expired());

  // Into the current target when one is set.
  pre.SetRenderTarget(&target);
  // The old pointer was reset above, and recording without a mesh fails.
  mesh = std::make_shared<Mesh>(12);
  ASSERT_EQ(Record(), R::Recorded);
  EXPECT_TRUE(FrameAssetRef::FromU64(Frame().mUiWindows.back().target).IsValid());
}

TEST_F(UiWindow, ChecksGiveTheirResults)
{
  // With the pipelines ready, the result of a row comes from the check it is about and not from a
  // pipeline still building.
  Ready();
  using Change = std::function<void(UiWindow&)>;
  // Bad input gives Failed, while an unsuitable view gives Skipped. The two limits are met
  // closely: texture index 2 with two textures is one too far, and a range from 9 with 6 indices
  // would end at 15 of 12.
  const std::vector<std::tuple<const char*, Change, R>> cases = {
      {"no mesh", [](UiWindow& t) { t.mesh.reset(); }, R::Failed},
      {"no textures", [](UiWindow& t) { t.textures.clear(); }, R::Failed},
      {"no ranges", [](UiWindow& t) { t.ranges.clear(); }, R::Failed},
      {"4 indices", [](UiWindow& t) { t.ranges[0].indexCount = 4; }, R::Failed},
      {"0 indices", [](UiWindow& t) { t.ranges[0].indexCount = 0; }, R::Failed},
      {"texture index = count", [](UiWindow& t) { t.ranges[1].textureIndex = 2; }, R::Failed},
      {"past the index list", [](UiWindow& t) { t.ranges[1].firstIndex = 9; }, R::Failed},
      {"texture uploading", [](UiWindow& t) { t.SetState(t.textures[1].texture, 1); }, R::Failed},
      {"dead texture", [](UiWindow& t) { t.textures[0].texture = {}; }, R::Failed},
      {"view at x 10", [](UiWindow& t) { t.SetView(10, 800, 600); }, R::Skipped},
      {"empty view", [](UiWindow& t) { t.SetView(0, 0, 0); }, R::Skipped},
      {"no current view", [](UiWindow& t) { t.pre.currentView = 1; }, R::Skipped},
  };
  for (const auto& [name, change, expected] : cases) {
    const auto keepMesh = mesh;
    const auto keepTextures = textures;
    const auto keepRanges = ranges;
    const size_t before = Frame().mUiWindows.size();
    change(*this);
    EXPECT_EQ(Record(), expected) << name;
    EXPECT_EQ(Frame().mUiWindows.size(), before) << name;
    mesh = keepMesh;
    textures = keepTextures;
    ranges = keepRanges;
    // Putting the vector back restores the handles but not their states, which live in the handle
    // table. It must run after the vector is restored, so that it reaches the original handles.
    for (const UiWindowTexture& tex : textures) SetState(tex.texture, 2);
    // This has to come before SetView, which writes to the view that currentView names.
    pre.currentView = 0;
    SetView(0, 800, 600);
  }
  // The recorder's own viewport does not decide: only the view's.
  Viewport offset;
  // An offset of 10 in the view gets the window skipped. The same offset in the recorder's
  // viewport changes nothing, and the recorded width is still the view's 800.
  offset.x = 10;
  pre.SetViewport(offset);
  ASSERT_EQ(Record(), R::Recorded);
  EXPECT_EQ(Frame().mUiWindows.back().viewport.width, 800);
}

} // namespace
} // namespace ke::render
