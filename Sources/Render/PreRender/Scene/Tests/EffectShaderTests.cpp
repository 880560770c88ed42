// Shader source assembly and per-state compilation: the renderer-state lines, the
// effective flag set, command-line define entries, the graphics-options override and its
// safe form, compilation through the pre-render (Null backend and a recording backend),
// failures and the text cache.
#include "SceneTestFixture.h"

#include "Core/Text/CommandLine.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"

#include <variant>

namespace ke::render::test {
namespace {

constexpr uint64_t kShadows = 1, kFog = 2, kMultiView = 4, kLighting = 8, kPBR = 16, kIBL = 32, kVR = 64,
                   kRASib = 128, kPointShadows = 256, kDepthPass = 0x20000;

class ShaderTest : public SceneTest
{
protected:
  void TearDown() override
  {
    SetShaderCommandLine(nullptr);
    SetGraphicsOptionsShaderDefines("");
    SceneTest::TearDown();
  }

  // An effect with a vertex and a fragment stage reacting to the given flags.
  void MakeEffect(Effect& effect, const std::string& name, const std::vector<std::string>& flags)
  {
    if (!Assets::Get().FindSourceByName("App Data")) Scan();
    AssetPtr vs, fs;
    ASSERT_TRUE(Assets::Get().WriteAssetFile(Src() + name + ".vert", "void main() { gl_Position = vec4(0.0); }\n", &vs));
    ASSERT_TRUE(Assets::Get().WriteAssetFile(Src() + name + ".frag", "out vec4 c;\nvoid main() { c = vec4(1.0); }\n",
                                             &fs));
    ASSERT_TRUE(vs && fs);
    effect.mShaderFiles[ShaderType::Vertex].mId = vs->mId;
    effect.mShaderFiles[ShaderType::Fragment].mId = fs->mId;
    effect.mRendererFlags = flags;
    effect.SetNameIfEmpty(name);
    effect.InitAfterLoad();
    ASSERT_TRUE(effect.IsLoaded());
  }
};

TEST_F(ShaderTest, RendererStateLines)
{
  struct Case
  {
    uint64_t flags;
    const char* text;
  };
  const Case cases[] = {
      {0, ""},
      {kDepthPass, "#define KE_DEPTH_PASS\n"},
      {kShadows | kMultiView, "#define KE_USE_MULTI_VIEW\n#define KE_ENABLE_SHADOWS\n"},
      {kRASib | kVR | kPointShadows | kDepthPass | kIBL | kPBR | kLighting | kFog | kShadows | kMultiView,
       "#define KE_USE_MULTI_VIEW\n#define KE_ENABLE_SHADOWS\n#define KE_ENABLE_FOG\n#define KE_ENABLE_LIGHTING\n"
       "#define KE_ENABLE_PBR\n#define KE_ENABLE_IBL\n#define KE_DEPTH_PASS\n#define KE_ENABLE_POINT_SHADOWS\n"
       "#define KE_VR\n#define RA_SIBLING_GROUPING 2\n"},
      {0, ""}, // the memo is rebuilt when the set changes back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    EXPECT_EQ(Effect::BuildRendererStateDefines(c.flags), c.text);
  }
}

TEST_F(ShaderTest, EffectiveFlags)
{
  Effect all;
  all.mRendererFlagMask = ~0ull;
  Effect none;
  struct Case
  {
    uint64_t state;
    uint64_t all;
  };
  const Case cases[] = {
      {kShadows | kFog | kIBL | kLighting, kShadows | kFog | kIBL | kLighting},
      // A depth pass drops shadows, fog and IBL from the key.
      {kDepthPass | kShadows | kFog | kIBL | kLighting, kDepthPass | kLighting},
      // Bits outside the named flags never take part.
      {0x40000 | 0x200 | kVR, kVR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(all.EffectiveFlags(c.state), c.all);
    EXPECT_EQ(none.EffectiveFlags(c.state), 0u);
  }
}

TEST_F(ShaderTest, AssemblyOrderAndCommandLineDefines)
{
  CommandLine commandLine("-effect_defines3 \"fx.*;#define M 1\" -effect_defines5 \"fxa;\" -effect_defines7 noSemicolon "
                          "-effect_defines9 \"fx(;#define BAD\" -effect_defines99 \"f;#define P;#define Q\"",
                          "/bin/studio");
  ke::test::LogCapture log;
  SetShaderCommandLine(&commandLine);
  Effect effect;
  effect.mDefines = {"#define L 2"};
  effect.SetNameIfEmpty("fxa");
  std::string text;
  effect.BuildShaderSource(text, kShadows | kLighting | kPBR, "SOURCE");
  // Index 0 is absent and 5 is used; "fxa;" adds one empty line; a bad pattern is dropped.
  EXPECT_EQ(text, "#define KE_ENABLE_SHADOWS\n#define KE_ENABLE_LIGHTING\n#define KE_ENABLE_PBR\n#define L 2\n"
                  "#define M 1\n\nSOURCE");
  EXPECT_TRUE(Contains(log.Texts(), "Invalid CLI define: noSemicolon"));
  ASSERT_EQ(GetCliDefines().size(), 3u);
  EXPECT_EQ(GetCliDefines()[2].lines, (std::vector<std::string>{"#define P", "#define Q"}));

  // "f" matches only part of "fxa": nothing of entry 99.
  Effect whole;
  whole.SetNameIfEmpty("f");
  whole.BuildShaderSource(text, 0, "S");
  EXPECT_EQ(text, "#define P\n#define Q\nS");

  // Without a command line no entries take part.
  SetShaderCommandLine(nullptr);
  effect.BuildShaderSource(text, 0, "S");
  EXPECT_EQ(text, "#define L 2\nS");
}

TEST_F(ShaderTest, GraphicsOptionsOverride)
{
  ASSERT_TRUE(SetGraphicsOptionsShaderDefines("#undef QUALITY\n#define QUALITY 3\n#undef EXTRA\n"));
  const std::string source = "#define QUALITY 1\n  #  define EXTRA 2\n#define EXTRA(x) x\n#define OTHER 1\nvoid main();";
  const std::string override = "#undef QUALITY\n#define QUALITY 3\n#undef EXTRA\n";
  struct Case
  {
    const char* name;
    bool applies;
  };
  const Case cases[] = {{"vpuzzle", true}, {"vpuzzleTerrain", true}, {"myvpuzzle", false}, {"vpuzzl", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Effect effect;
    effect.SetNameIfEmpty(c.name);
    std::string text;
    effect.BuildShaderSource(text, 0, source);
    if (c.applies)
      EXPECT_EQ(text, override + "// Graphics Options override\n// Graphics Options override\n#define EXTRA(x) x\n"
                                 "#define OTHER 1\nvoid main();\n");
    else
      EXPECT_EQ(text, source);
  }
}

TEST_F(ShaderTest, OverrideTextTakesOnlyDefineLines)
{
  struct Case
  {
    const char* text;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {"#define A\n#define B_2 some value * 2\n\n#undef C\r\n", true},
      {"#define A 1", true},
      {"#include \"x.glsl\"\n", false},
      {"#define A 1\nvoid main() {}\n", false},
      {"#define A(x) x\n", false},
      {"#define 1A\n", false},
      {"#undef A B\n", false},
      {"#define A 1 \\\n", false},
      {"#define A /* open\n", false},
      {" #define A\n", false},
      {"#version 450\n", false},
      {"#define A\x01\n", false},
  };
  ASSERT_TRUE(SetGraphicsOptionsShaderDefines("#define KEPT\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ke::test::LogCapture log;
    if (c.accepted) {
      EXPECT_TRUE(SetGraphicsOptionsShaderDefines(c.text));
      EXPECT_EQ(GetGraphicsOptionsShaderDefines(), c.text);
      ASSERT_TRUE(SetGraphicsOptionsShaderDefines("#define KEPT\n"));
    } else {
      EXPECT_FALSE(SetGraphicsOptionsShaderDefines(c.text));
      EXPECT_EQ(GetGraphicsOptionsShaderDefines(), "#define KEPT\n");
      ASSERT_EQ(log.Texts().size(), 1u);
      EXPECT_EQ(log.Texts()[0].rfind("SetGraphicsOptionsShaderDefines: refused line '", 0), 0u);
    }
  }
}

TEST_F(ShaderTest, VariantsCompileOncePerEffectiveStateOnTheNullBackend)
{
  ConnectNull();
  Effect effect;
  MakeEffect(effect, "lit", {"Shadows", "Lighting", "DepthPass"});
  Effect flat;
  MakeEffect(flat, "flat", {});
  PreRender& pre = PreRender::Get();
  const ShaderCompileStats before = GetShaderCompileStats();

  struct Step
  {
    uint64_t state;
    size_t variants;
  };
  const Step steps[] = {
      {0, 1},
      {kShadows, 2},
      {kShadows | kFog, 2}, // Fog is not among the effect's flags
      {kDepthPass | kShadows, 3},
      {kDepthPass, 3},      // Shadows drops out of a depth pass
      {kShadows, 3},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.state);
    pre.ClearStateFlags(~0ull);
    pre.SetStateFlags(s.state);
    const ResourceHandle& vertex = effect.GetShaderAsset(ShaderType::Vertex);
    const ResourceHandle& fragment = effect.GetShaderAsset(ShaderType::Fragment);
    ASSERT_TRUE(vertex.IsValid());
    ASSERT_TRUE(fragment.IsValid());
    EXPECT_FALSE(effect.GetShaderAsset(ShaderType::Compute).IsValid());
    EXPECT_EQ(effect.GetCompiledVariantCount(), s.variants);
    ASSERT_TRUE(flat.GetShaderAsset(ShaderType::Vertex).IsValid());
    EXPECT_EQ(flat.GetCompiledVariantCount(), 1u);
  }
  // Two stages per variant: three variants and one flat.
  EXPECT_EQ(GetShaderCompileStats().count - before.count, 8u);
  EXPECT_GE(GetShaderCompileStats().seconds, before.seconds);

  // The backend made one shader storage per creation, named after the effect.
  mBackend->ServiceResources();
  pre.ClearStateFlags(~0ull);
  pre.SetStateFlags(kShadows);
  ShaderBase* storage = mBackend->ShaderStorageOf(effect.GetShaderAsset(ShaderType::Fragment));
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->Description(), ShaderType::Fragment);
  EXPECT_STREQ(storage->Name(), "lit");

  // Reload drops every variant; reading the description again too.
  effect.Reload();
  EXPECT_EQ(effect.GetCompiledVariantCount(), 0u);
  ASSERT_TRUE(effect.GetShaderAsset(ShaderType::Vertex).IsValid());
  EXPECT_EQ(effect.GetCompiledVariantCount(), 1u);
}

// An effect stays loaded while the render device is replaced (a studio shut down and
// started again in one process): its variants from the old device must not be handed out.
TEST_F(ShaderTest, VariantsOfAGoneDeviceCompileAgainOnTheNextOne)
{
  ConnectNull();
  Effect effect;
  MakeEffect(effect, "fx", {"Shadows"});
  PreRender& pre = PreRender::Get();
  ASSERT_TRUE(effect.GetShaderAsset(ShaderType::Vertex).IsValid());
  pre.SetStateFlags(kShadows);
  ASSERT_TRUE(effect.GetShaderAsset(ShaderType::Vertex).IsValid());
  EXPECT_EQ(effect.GetCompiledVariantCount(), 2u);

  pre.Disconnect();
  mBackend.reset();
  ConnectNull();
  const ShaderCompileStats before = GetShaderCompileStats();
  for (ShaderType stage : {ShaderType::Vertex, ShaderType::Fragment}) {
    const ResourceHandle& handle = effect.GetShaderAsset(stage);
    ASSERT_TRUE(handle.IsValid()) << int(stage);
    mBackend->ServiceResources();
    EXPECT_NE(mBackend->ShaderStorageOf(handle), nullptr) << "a shader of the current device";
  }
  EXPECT_EQ(GetShaderCompileStats().count - before.count, 2u) << "the one variant asked for, both stages";
  EXPECT_EQ(effect.GetCompiledVariantCount(), 1u) << "the old device's other variant is dropped";
}

TEST_F(ShaderTest, ReadingTheDescriptionAgainDropsOldVariants)
{
  ConnectNull();
  Effect effect;
  MakeEffect(effect, "fx", {"Shadows"});
  PreRender::Get().SetStateFlags(kShadows);
  ASSERT_TRUE(effect.GetShaderAsset(ShaderType::Vertex).IsValid());
  std::string_view vertex, fragment;
  ASSERT_TRUE(effect.GetVertexAndFragmentSource(vertex, fragment));
  EXPECT_EQ(vertex.find("#define NEW"), std::string_view::npos);

  // The same stages with a new define line: the next request must not hand out the old
  // variant, which was assembled without it.
  XNode tree;
  effect.XSer(tree);
  XNode::SetString(tree.FindChild("defines")->AddArrayItem().value, "#define NEW 1");
  tree.loading = true;
  effect.XSer(tree);
  EXPECT_EQ(effect.GetCompiledVariantCount(), 0u);
  effect.InitAfterLoad();
  ASSERT_TRUE(effect.IsLoaded());
  ASSERT_TRUE(effect.GetShaderAsset(ShaderType::Vertex).IsValid());
  ASSERT_TRUE(effect.GetVertexAndFragmentSource(vertex, fragment));
  EXPECT_NE(vertex.find("#define NEW 1\n"), std::string_view::npos);
}

class GpuFake : public FakeBackend
{
public:
  bool IsGpuBackend() override { return true; }
};

// Begins a frame on the process-wide pre-render's recorder and publishes it when the test
// ends, so the next test starts without a frame in flight.
class FrameScope
{
public:
  explicit FrameScope(GpuFake& gpu) : mGpu(gpu)
  {
    PreRender::Get().Connect(&gpu, nullptr, 12, false);
    // Frame indices only grow on one recorder.
    static uint64_t index = 0;
    mBegun = BeginTestFrame(PreRender::Get().GetRecorder(), gpu, index++);
  }
  ~FrameScope()
  {
    FrameRecorder& recorder = PreRender::Get().GetRecorder();
    recorder.ReleaseFrameTicket(&mGpu);
    recorder.Reset();
  }
  bool Begun() const { return mBegun; }

private:
  GpuFake& mGpu;
  bool mBegun = false;
};

TEST_F(ShaderTest, RecordedCreationsCarryTheAssembledText)
{
  GpuFake gpu;
  PreRender& pre = PreRender::Get();
  FrameScope frame(gpu);
  ASSERT_TRUE(frame.Begun());
  Effect effect;
  MakeEffect(effect, "rec", {"Lighting", "Fog"});
  effect.mDefines = {"#define L 1"};
  pre.SetStateFlags(kLighting | kVR);

  ASSERT_TRUE(effect.GetShaderAsset(ShaderType::Vertex).IsValid());
  const auto& creations = pre.GetRecorder().GetFrameState().mRecording.mCreations.Entries();
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(gpu.mReservations, (std::vector<uint32_t>{6, 6}));
  const std::string header = "#define KE_ENABLE_LIGHTING\n#define L 1\n";
  const ShaderType stages[] = {ShaderType::Vertex, ShaderType::Fragment};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const auto& shader = std::get<ShaderDescription>(creations[i].GetDescription());
    EXPECT_EQ(shader.stage, stages[i]);
    EXPECT_EQ(shader.name, "rec");
    EXPECT_EQ(shader.source, header + effect.GetSources().at(stages[i]));
  }
  // The text query assembles the same texts for the same state.
  std::string_view vertex, fragment;
  ASSERT_TRUE(effect.GetVertexAndFragmentSource(vertex, fragment));
  EXPECT_EQ(vertex, std::get<ShaderDescription>(creations[0].GetDescription()).source);
  EXPECT_EQ(fragment, std::get<ShaderDescription>(creations[1].GetDescription()).source);
  // A second request compiles nothing.
  ASSERT_TRUE(effect.GetShaderAsset(ShaderType::Fragment).IsValid());
  EXPECT_EQ(creations.size(), 2u);
}

TEST_F(ShaderTest, FailedCompilationsLeaveNoVariant)
{
  GpuFake gpu;
  gpu.mRefuseReservations = true;
  PreRender& pre = PreRender::Get();
  FrameScope frame(gpu);
  ASSERT_TRUE(frame.Begun());
  Effect effect;
  MakeEffect(effect, "bad", {"Shadows", "Fog"});
  pre.SetStateFlags(kShadows | kFog);
  const std::vector<std::string> expected = {
      "error compiling shader of type Vertex in material bad",
      "Failed to compile shader of type Vertex for effect bad for renderer state Shadows|Fog"};
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    ke::test::LogCapture log;
    const uint64_t compiles = GetShaderCompileStats().count;
    EXPECT_FALSE(effect.GetShaderAsset(ShaderType::Vertex).IsValid());
    EXPECT_EQ(log.Texts(), expected); // logged on every request
    EXPECT_EQ(GetShaderCompileStats().count, compiles + 1); // a failed creation counts too
    EXPECT_EQ(effect.GetCompiledVariantCount(), 0u);
  }
  // Once creation works the variant compiles.
  gpu.mRefuseReservations = false;
  EXPECT_TRUE(effect.GetShaderAsset(ShaderType::Vertex).IsValid());

  // Not loaded: no shaders, no texts.
  Effect unloaded;
  EXPECT_FALSE(unloaded.GetShaderAsset(ShaderType::Vertex).IsValid());
  std::string_view vertex = "x", fragment = "y";
  EXPECT_FALSE(unloaded.GetVertexAndFragmentSource(vertex, fragment));
  EXPECT_TRUE(vertex.empty() && fragment.empty());
}

TEST_F(ShaderTest, TextCacheFollowsTheEffectiveState)
{
  Effect effect;
  MakeEffect(effect, "cached", {"Shadows"});
  PreRender& pre = PreRender::Get();
  std::string_view vertex, fragment;
  ASSERT_TRUE(effect.GetVertexAndFragmentSource(vertex, fragment));
  const char* first = vertex.data();
  pre.SetStateFlags(kFog); // not the effect's: the same texts
  ASSERT_TRUE(effect.GetVertexAndFragmentSource(vertex, fragment));
  EXPECT_EQ(vertex.data(), first);
  EXPECT_EQ(vertex.find("KE_ENABLE"), std::string_view::npos);
  pre.SetStateFlags(kShadows);
  ASSERT_TRUE(effect.GetVertexAndFragmentSource(vertex, fragment));
  EXPECT_EQ(vertex.rfind("#define KE_ENABLE_SHADOWS\n", 0), 0u);
  EXPECT_EQ(fragment.rfind("#define KE_ENABLE_SHADOWS\n", 0), 0u);

  // Without a fragment stage there are no texts.
  effect.mSources.erase(ShaderType::Fragment);
  EXPECT_FALSE(effect.GetVertexAndFragmentSource(vertex, fragment));
}

} // namespace
} // namespace ke::render::test
