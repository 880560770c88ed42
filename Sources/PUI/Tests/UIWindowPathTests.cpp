// The window path: which windows it records as one UI-window operation, which it leaves to
// the materials (Fallback) and which it draws not at all this frame (Abort, Failed), and
// the batches it makes of the draw commands.
#include "UIMeshFixture.h"

#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Scene/Effect.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace ke::ui::test {
namespace {

using R = UIWindowPathResult;

// What a case expects of one recorded draw command. first and count are in indices, so a quad
// takes 6. textureEntry starts at 0 in each case, and clip0x stays 0 where no clip shape is
// expected.
struct Batch
{
  uint32_t first, count, textureEntry;
  float clipCount;
  float clip0x = 0.0f; // centre x of clip shape 0
};

// The host lookup in the glyph atlas case captures nothing, so it reaches the glyph through this
// global. It points into the running fixture, so it is good only while that fixture lives.
const UIGlyph* gSolid = nullptr;

// State shared by the cases. The members are public because the callbacks in the table reach them
// through a plain reference to the fixture.
class UIWindowPathTest : public UIMeshObjectTest
{
public:
  void SetUp() override
  {
    UIMeshObjectTest::SetUp();
    // State 2 is the one whose draws get recorded. Cases set 0 for free, 1 for loading and 3 for
    // failed, and the loop puts 2 back after each case.
    a = MakeTexture(2);
    b = MakeTexture(2);
    rounded.count = 1;
    // The 30 is the centre x that clipped batches must show in constant word 4, where an unclipped
    // batch shows 0.
    rounded.shapes[0] = RoundedShape(30, 5, 5, 5, 3);
  }

  const render::FrameRecording& Recording() const
  {
    return render::PreRender::Get().GetRecorder().GetFrameState().mRecording;
  }

  std::shared_ptr<render::Texture> a, b;
  UIClipRecord rounded;
  UIGlyph solid;
};

using Build = std::function<void(UIWindowPathTest&, MeshArrays&)>;
using Tweak = std::function<void(UIWindowPathTest&, UIMeshObject&)>;

// One row of the table. build fills the mesh arrays, Make turns them into an object, tweak then
// alters that object or the state around it, and PrepareCommands must return result.
struct Case
{
  const char* name;
  Build build; // null: two contiguous plain quads with texture a
  Tweak tweak; // null: nothing
  R result;
  std::vector<Batch> batches{}; // recorded when the result is Drawn; empty: nothing recorded
  bool linearSecond = false;  // the second texture entry samples linearly
};

// The effects' loaded parameter records, changed in place for one case and put back.
render::BlendParameters& Blend(UIMeshObject& o)
{
  return const_cast<render::BlendParameters&>(o.material->GetEffect()->GetBlendParams());
}
// Takes the record from plainMaterial, while Blend takes its own from material. The loop saves
// just these two records, so a case that changes another one needs its own save and restore.
render::DepthStencilParameters& Depth(UIMeshObject& o)
{
  return const_cast<render::DepthStencilParameters&>(o.plainMaterial->GetEffect()->GetDepthStencilParams());
}
// Builds a mesh of one quad, hence 6 indices in a drawn batch. params is captured by value because
// the callback runs after the argument is gone.
Build Sampled(render::SamplerParams params)
{
  return [params](UIWindowPathTest& t, MeshArrays& m) {
    m.Draw(t.MakeTexture(2, params), 0, 0, 10, 10);
  };
}

TEST_F(UIWindowPathTest, ResultsBatchesAndCounters)
{
  // Each record departs from the defaults in one field, so a case tests that field alone. Of
  // these, Linear filtering is the one expected to be drawn; the others go to Fallback.
  render::SamplerParams linear, bilinear, trilinear, anisotropic, repeat, compare, aniso2;
  linear.filtering = render::TextureFiltering::Linear;
  bilinear.filtering = render::TextureFiltering::Bilinear;
  trilinear.filtering = render::TextureFiltering::Trilinear;
  anisotropic.filtering = render::TextureFiltering::Anisotropic;
  repeat.wrappingModeT = render::TextureWrap::Repeat;
  compare.compareEnable = true;
  aniso2.maxAnisotropy = 2.0f;

  // The default mesh has two quads, indices 0 to 5 and 6 to 11, with the same texture and clip.
  // Their ranges touch, so the first row expects one batch: first 0, count 12, texture entry 0, no
  // clip shape.
  const std::vector<Case> cases = {
      {"two contiguous draws: one batch", nullptr, nullptr, R::Drawn, {{0, 12, 0, 0}}},
      {"gate Dev/UiWindowPath 0", nullptr, [](auto&, auto&) { KELog::SetValue("Dev/UiWindowPath", 0.0f); },
       R::Fallback},
      {"no snapshot", nullptr, [](auto&, UIMeshObject& o) { o.snapshot.reset(); }, R::Fallback},
      {"plain material not stock", nullptr, [](auto&, UIMeshObject& o) { o.plainShaderMatches = false; },
       R::Fallback},
      {"ui material not stock", nullptr, [](auto&, UIMeshObject& o) { o.uiShaderMatches = false; }, R::Fallback},
      {"no plain material", nullptr, [](auto&, UIMeshObject& o) { o.plainMaterial.reset(); }, R::Fallback},
      {"blending off", nullptr, [](auto&, UIMeshObject& o) { Blend(o).blendEnable = false; }, R::Fallback},
      {"alpha not written", nullptr, [](auto&, UIMeshObject& o) { Blend(o).colorWriteMaskA = false; }, R::Fallback},
      {"other destination factor", nullptr,
       [](auto&, UIMeshObject& o) { Blend(o).dstColorBlendFactor = render::BlendFactor::SrcAlpha; }, R::Fallback},
      {"blend constants", nullptr, [](auto&, UIMeshObject& o) { Blend(o).blendConstants[3] = 0.5f; }, R::Fallback},
      {"depth test", nullptr, [](auto&, UIMeshObject& o) { Depth(o).depthTestEnable = true; }, R::Fallback},
      {"stencil test", nullptr, [](auto&, UIMeshObject& o) { Depth(o).stencilTestEnable = true; }, R::Fallback},
      {"cull override front", nullptr,
       [](auto&, UIMeshObject& o) {
         // The next case sets the same flag with Back and is drawn, so the pair shows that the
         // cull mode decides and not the override alone.
         o.material->GetEffect()->mOverrideGeometryCullMode = true;
         o.material->GetEffect()->mCullMode = uint32_t(render::CullMode::Front);
       },
       R::Fallback},
      {"cull override back", nullptr,
       [](auto&, UIMeshObject& o) {
         o.material->GetEffect()->mOverrideGeometryCullMode = true;
         o.material->GetEffect()->mCullMode = uint32_t(render::CullMode::Back);
       },
       R::Drawn, {{0, 12, 0, 0}}},
      {"vertex buffer flag clear", nullptr, [](auto&, UIMeshObject& o) { o.vertexBuffer->faceCulling = 0; },
       R::Fallback},
      {"view at x 10", nullptr, [](auto&, auto&) { SetUiView(10, 320, 200); }, R::Fallback},
      {"view without area", nullptr, [](auto&, auto&) { SetUiView(0, 0, 0); }, R::Fallback},
      {"filtering Linear", Sampled(linear), nullptr, R::Drawn, {{0, 6, 0, 0}}},
      {"filtering Bilinear", Sampled(bilinear), nullptr, R::Fallback},
      {"filtering Trilinear", Sampled(trilinear), nullptr, R::Fallback},
      {"filtering Anisotropic", Sampled(anisotropic), nullptr, R::Fallback},
      {"wrapping Repeat", Sampled(repeat), nullptr, R::Fallback},
      {"compare enabled", Sampled(compare), nullptr, R::Fallback},
      {"anisotropy 2", Sampled(aniso2), nullptr, R::Fallback},
      {"texture state free", nullptr, [](UIWindowPathTest& t, auto&) { t.SetState(t.a, 0); }, R::Fallback},
      {"texture state failed", nullptr, [](UIWindowPathTest& t, auto&) { t.SetState(t.a, 3); }, R::Fallback},
      {"loading texture: nothing to record", nullptr, [](UIWindowPathTest& t, auto&) { t.SetState(t.a, 1); },
       R::Drawn},
      {"loading texture drops only its draws",
       [](UIWindowPathTest& t, MeshArrays& m) {
         // The quads of a cover indices 0 to 5 and 12 to 17 and are dropped while it loads. Only 6
         // to 11 remain, and b gets entry 0 because the loading texture takes no entry.
         m.Draw(t.a, 0, 0, 10, 10);
         m.Draw(t.b, 10, 0, 20, 10);
         m.Draw(t.a, 20, 0, 30, 10);
       },
       [](UIWindowPathTest& t, auto&) { t.SetState(t.a, 1); }, R::Drawn, {{6, 6, 0, 0}}},
      {"loading glyph atlas aborts", nullptr,
       [](UIWindowPathTest& t, auto&) {
         // A loading texture on its own only drops its draws, as the cases above show. Here the
         // "solid" glyph uses it as well, and that turns the result into Abort.
         t.SetState(t.a, 1);
         t.solid.texture = t.a;
         gSolid = &t.solid;
         t.glyphHost.find = [](const std::string& name) { return name == "solid" ? gSolid : nullptr; };
         InstallUITextLayoutHost(&t.glyphHost);
       },
       R::Abort},
      {"null texture", [](auto&, MeshArrays& m) { m.Draw(nullptr, 0, 0, 10, 10); }, nullptr, R::Fallback},
      {"draw before any texture", nullptr,
       [](auto&, UIMeshObject& o) { o.commands.erase(o.commands.begin()); }, R::Fallback},
      {"draw past the indices", nullptr, [](auto&, UIMeshObject& o) { o.commands[1].indexCount = 18; },
       R::Fallback},
      {"index count not a multiple of 3", nullptr, [](auto&, UIMeshObject& o) { o.commands[1].indexCount = 4; },
       R::Fallback},
      {"index count 0", nullptr, [](auto&, UIMeshObject& o) { o.commands[1].indexCount = 0; }, R::Fallback},
      {"unknown command kind", nullptr, [](auto&, UIMeshObject& o) { o.commands[0].kind = 7; }, R::Fallback},
      {"clip record of 5 shapes", [](auto&, MeshArrays& m) { m.Draw(nullptr, 0, 0, 1, 1); },
       [](UIWindowPathTest& t, UIMeshObject& o) {
         // The built quad serves only for its six indices. The commands are replaced by hand: the
         // first binds a, the second draws with clip index 1, which names the record with a count
         // of 5.
         o.commands = {UIDrawCommand{}, UIDrawCommand{}};
         o.commands[0].kind = UIDrawCommand::kTexture;
         o.commands[0].texture = t.a.get();
         o.commandTextures = {t.a};
         o.commands[1].indexCount = 6;
         o.commands[1].clipIndex = 1;
         UIClipRecord five;
         five.count = 5;
         o.clipRecords = {UIClipRecord{}, five};
       },
       R::Fallback},
      {"two textures: two entries, two batches",
       [](UIWindowPathTest& t, MeshArrays& m) {
         // The third draw uses entry 0 again, yet stays a batch of its own: b is drawn between the
         // two, and joining them would change the draw order.
         m.Draw(t.a, 0, 0, 10, 10);
         m.Draw(t.b, 10, 0, 20, 10);
         m.Draw(t.a, 20, 0, 30, 10);
       },
       nullptr, R::Drawn, {{0, 6, 0, 0}, {6, 6, 1, 0}, {12, 6, 0, 0}}},
      {"a gap between the ranges keeps two batches", nullptr,
       [](auto&, UIMeshObject& o) {
         // The single draw of 12 indices is cut to 0 to 2, and a second one covers 6 to 8. One
         // merged range would also draw 3 to 5, which no command asks for.
         o.commands[1].indexCount = 3;
         UIDrawCommand second = o.commands[1];
         second.firstIndex = 6;
         o.commands.push_back(second);
       },
       R::Drawn, {{0, 3, 0, 0}, {6, 3, 0, 0}}},
      {"different clips: two batches",
       [](UIWindowPathTest& t, MeshArrays& m) {
         // Index 0 means no clip, so the first interned record gets 1, which Draw takes as its
         // last argument. A failed ASSERT inside a lambda leaves only the lambda, so the loop
         // would go on with a mesh lacking these draws.
         ASSERT_EQ(m.mesh.InternClipRecord(t.rounded), 1u);
         m.Draw(t.a, 0, 0, 10, 10);
         m.Draw(t.a, 10, 0, 20, 10, 0, 1);
       },
       nullptr, R::Drawn, {{0, 6, 0, 0}, {6, 6, 0, 1, 30}}},
      {"a text draw first is clipped by its own record",
       [](UIWindowPathTest& t, MeshArrays& m) {
         ASSERT_EQ(m.mesh.InternClipRecord(t.rounded), 1u);
         m.Draw(t.a, 0, 0, 10, 10, 1, 1);
       },
       nullptr, R::Drawn, {{0, 6, 0, 1, 30}}},
      {"a text draw after a plain one of another clip keeps its own",
       [](UIWindowPathTest& t, MeshArrays& m) {
         ASSERT_EQ(m.mesh.InternClipRecord(t.rounded), 1u);
         // The plain draw uses clip 1 and the text draw clip 0. The second batch must show count 0
         // and centre 0, so nothing carries over from the draw before it.
         m.Draw(t.a, 0, 0, 10, 10, 0, 1);
         m.Draw(t.a, 10, 0, 20, 10, 1, 0);
       },
       nullptr, R::Drawn, {{0, 6, 0, 1, 30}, {6, 6, 0, 0}}},
      {"a text draw after a plain one of the same clip merges",
       [](UIWindowPathTest& t, MeshArrays& m) {
         ASSERT_EQ(m.mesh.InternClipRecord(t.rounded), 1u);
         // Texture, clip and adjacency all agree here, so the text mark alone must not split the
         // batch: 6 and 6 indices become 12.
         m.Draw(t.a, 0, 0, 10, 10, 0, 1);
         m.Draw(t.a, 10, 0, 20, 10, 1, 1);
       },
       nullptr, R::Drawn, {{0, 12, 0, 1, 30}}},
      {"front end rejects the window", nullptr,
       [](auto&, auto&) {
         // Without valid handles for these two passes the window is refused late, which gives
         // Failed and not Fallback, and abort stays false. The end of the loop issues new handles.
         for (uint32_t pass : {13u, 14u}) render::PreRender::Get().builtinPasses[pass].current.Reset();
       },
       R::Failed},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MeshArrays m;
    if (c.build)
      c.build(*this, m);
    else {
      m.Draw(a, 0, 0, 10, 10);
      m.Draw(a, 10, 0, 20, 10);
    }
    auto o = Make(m);
    // Must run before the tweak, since it would overwrite the match flags that some cases clear by
    // hand. The assertion after it makes sure that a Fallback comes from the tweak and not from
    // the starting object.
    o->RefreshShaderMatches();
    ASSERT_TRUE(o->plainShaderMatches && o->uiShaderMatches);
    // Both effects are fetched before the tweak because one case resets plainMaterial, after which
    // the restore could not reach its effect through the object.
    render::Effect* uiEffect = o->material->GetEffect();
    render::Effect* plainEffect = o->plainMaterial->GetEffect();
    // Held as copies, not references: the tweak writes into the records themselves.
    const render::BlendParameters blend = uiEffect->GetBlendParams();
    const render::DepthStencilParameters depth = plainEffect->GetDepthStencilParams();
    if (c.tweak) c.tweak(*this, *o);
    const size_t windowsBefore = Recording().mUiWindows.size();

    bool abort = false;
    // 7 is a value no case expects, as the table has at most 3 batches and a window counts as 1
    // submission. A counter still at 7 was therefore not assigned.
    o->commandDraws = 7;
    o->windowSubmissions = 7;
    EXPECT_EQ(o->PrepareCommands(abort), c.result);
    EXPECT_EQ(abort, c.result == R::Abort);

    // Drawn with no batches is the case where every draw was dropped: the call succeeds but adds
    // no window.
    const bool recorded = c.result == R::Drawn && !c.batches.empty();
    ASSERT_EQ(Recording().mUiWindows.size(), windowsBefore + (recorded ? 1 : 0));
    // Counters are assigned when recorded, and left alone otherwise.
    EXPECT_EQ(o->commandDraws, recorded ? c.batches.size() : 7u);
    EXPECT_EQ(o->windowSubmissions, recorded ? 1u : 7u);
    if (recorded) {
      const render::RecordedUiWindow& w = Recording().mUiWindows.back();
      ASSERT_EQ(w.drawCommandCount, c.batches.size());
      for (size_t i = 0; i < c.batches.size(); ++i) {
        SCOPED_TRACE(i);
        // Draw commands of all windows share one array, so a batch is found by its offset from the
        // window's first command.
        const render::RecordedUiDrawCommand& d = Recording().mUiDrawCommands[w.firstDrawCommand + i];
        // The constants are 84 floats, or 21 vectors of four. Word 0 holds the clip shape count,
        // word 4 the centre x of the first shape, and word 83 is the last one.
        float words[84];
        std::memcpy(words, d.constantWords.data(), sizeof words);
        EXPECT_EQ(d.firstIndex, c.batches[i].first);
        EXPECT_EQ(d.indexCount, c.batches[i].count);
        EXPECT_EQ(d.textureEntryIndex, c.batches[i].textureEntry);
        EXPECT_EQ(words[0], c.batches[i].clipCount);
        EXPECT_EQ(words[4], c.batches[i].clip0x);
        // Vectors the batch does not use are zero, the transform rows included.
        EXPECT_EQ(words[83], 0.0f);
      }
    }

    // The fixture and the render state serve the whole table, so everything a tweak may have
    // changed is put back here. A leftover would make later cases fall back for the wrong reason.
    const_cast<render::BlendParameters&>(uiEffect->GetBlendParams()) = blend;
    const_cast<render::DepthStencilParameters&>(plainEffect->GetDepthStencilParams()) = depth;
    uiEffect->mOverrideGeometryCullMode = false;
    uiEffect->mCullMode = 0;
    KELog::SetValue("Dev/UiWindowPath", 1.0f);
    // Runs after every case, whether or not it installed the host. The host goes first, then the
    // glyph lets go of the texture.
    RemoveUITextLayoutHost(&glyphHost);
    solid.texture.reset();
    SetState(a, 2);
    SetState(b, 2);
    for (uint32_t pass : {13u, 14u})
      if (!render::PreRender::Get().builtinPasses[pass].current.IsValid())
        render::PreRender::Get().builtinPasses[pass].current = Issue(2);
    SetUiView(0, 320, 200);
  }
}

// Checks the contents of one window with two textures, and who owns its geometry once the object
// has been rebuilt.
TEST_F(UIWindowPathTest, TheRecordedWindowCarriesTexturesTransformAndSnapshot)
{
  render::SamplerParams linear;
  linear.filtering = render::TextureFiltering::Linear;
  auto smooth = MakeTexture(2, linear);
  MeshArrays m;
  m.Draw(a, 0, 0, 10, 10);
  m.Draw(smooth, 10, 0, 20, 10);
  auto o = Make(m);
  o->RefreshShaderMatches();
  render::PreRender& pre = render::PreRender::Get();
  // The view supplies 0.25 and the object 2, at different places, so the recorded matrix shows
  // whether both went in. Row 1, y is word 1 * 4 + 1 = 5.
  pre.viewStack.back()[pre.currentView].viewProjPersp.row[0].x = 0.25f;
  o->transform.row[1].y = 2.0f;
  bool abort = false;
  ASSERT_EQ(o->PrepareCommands(abort), R::Drawn);
  const render::FrameRecording& rec = Recording();
  const render::RecordedUiWindow& w = rec.mUiWindows.back();
  ASSERT_EQ(w.textureEntryCount, 2u);
  // Flags are 0 for the default sampler and 1 for the linear one, in the order in which the draws
  // first use the textures.
  EXPECT_EQ(rec.mUiTextureEntries[w.firstTextureEntry].flags, 0u);
  EXPECT_EQ(rec.mUiTextureEntries[w.firstTextureEntry + 1].flags, 1u);
  float t[16];
  std::memcpy(t, w.windowWords.data(), sizeof t);
  EXPECT_EQ(t[0], 0.25f); // object transform first, then the view's matrix
  EXPECT_EQ(t[5], 2.0f);
  EXPECT_EQ(w.viewport.width, 320);
  const auto& geometry = rec.mUiGeometry[w.geometryIndex];
  // Sizes are in bytes: two quads give 8 vertices of 44 bytes, 352 in all, and 12 indices of 4
  // bytes, 48 in all.
  EXPECT_EQ(geometry->vertices.size(), 8u * 44);
  EXPECT_EQ(geometry->indices.size(), 12u * 4);
  // The frame holds the snapshot: a later rebuild does not disturb it.
  std::weak_ptr<const UIMeshSnapshot> held = o->snapshot;
  // New version numbers make Update see changed sources. held is a weak pointer and geometry only
  // a reference, so neither keeps the old snapshot alive.
  m.versions = {2, 2, 2, 2};
  o->Update(m.Source());
  EXPECT_FALSE(held.expired());
  // The view stack belongs to a process-wide object, so the changed matrix must not stay behind
  // for later tests.
  pre.viewStack.back()[pre.currentView].viewProjPersp = {};
}

} // namespace
} // namespace ke::ui::test
