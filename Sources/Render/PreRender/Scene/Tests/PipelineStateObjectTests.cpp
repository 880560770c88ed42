// The pipeline-state cache: description defaults and equality (floats by bit pattern,
// -0 as +0, NaN matching itself), the setters' change detection, cache hits and misses
// against the Null backend, failed creations, target formats and the pipeline name.
#include "Render/PreRender/Scene/PipelineStateObject.h"

#include "Core/Tests/LogCapture.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/Tests/NullTestBackend.h"
#include "Render/PreRender/PreRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace ke::render {
namespace {

// Exercises the cache at three levels: plain PipelineDesc values, pipelines made through a
// PreRender connected to a Null backend, and a fake listener that refuses to create anything. The
// setters edit the object's description and raise its dirty flag when a value differs; GetPipeline
// then turns the description into a handle and clears the flag if that worked. Several fixture
// tests therefore get a pipeline first, so that they start from a clean object and can see which
// setter dirties it again.
TEST(PipelineDesc, DefaultsAreTheNewObjectsBlocks)
{
  const PipelineDesc d;
  // The ids are OR-ed together, so one comparison passes only when both shaders and the target are
  // zero.
  EXPECT_EQ(d.shaders[0] | d.shaders[1] | d.target, 0u);
  EXPECT_EQ(d.attachmentMask, ~uint64_t(0));
  EXPECT_EQ(int(d.topology), 5);
  EXPECT_EQ(int(d.rasterizer.frontFace), 1);
  EXPECT_EQ(int(d.rasterizer.cullMode), 0);
  const BlendParameters& b = d.blend;
  EXPECT_FALSE(b.blendEnable);
  EXPECT_TRUE(b.colorWriteMaskR && b.colorWriteMaskG && b.colorWriteMaskB && b.colorWriteMaskA);
  // Enumerators are compared as integers, colour source, destination and operation first, then the
  // same three for alpha. Renumbering an enum therefore fails here even if the names stay.
  const int factors[6] = {int(b.srcColorBlendFactor), int(b.dstColorBlendFactor), int(b.colorBlendOp),
                          int(b.srcAlphaBlendFactor), int(b.dstAlphaBlendFactor), int(b.alphaBlendOp)};
  EXPECT_EQ(std::vector<int>(factors, factors + 6), (std::vector<int>{6, 7, 0, 6, 7, 0}));
  const DepthStencilParameters& s = d.depthStencil;
  for (const StencilParams* p : {&s.frontBufferStencilParams, &s.backBufferStencilParams}) {
    const uint32_t words[7] = {uint32_t(p->failOp), uint32_t(p->passOp), uint32_t(p->depthFailOp),
                               uint32_t(p->compareOp), p->compareMask, p->writeMask, p->reference};
    EXPECT_EQ(std::vector<uint32_t>(words, words + 7), (std::vector<uint32_t>{0, 0, 3, 7, 0, 0, 0}));
  }
  EXPECT_FALSE(s.stencilTestEnable);
  EXPECT_FALSE(s.depthTestEnable);
  EXPECT_TRUE(s.depthWriteEnable);
  EXPECT_EQ(int(s.depthCompareOp), 1);
}

TEST(PipelineDesc, EveryFieldTakesPartInEquality)
{
  using Change = std::function<void(PipelineDesc&)>;
  // Each entry changes one thing in a copy of the base, so a field left out of the comparison
  // fails under its own name; a new field needs an entry here. The shader case sets only a bit in
  // the upper half of the 64-bit id, which a comparison cut to 32 bits would miss.
  const std::vector<std::pair<const char*, Change>> changes = {
      {"shader", [](PipelineDesc& d) { d.shaders[1] = 1ull << 32; }},
      {"target", [](PipelineDesc& d) { d.target = 7; }},
      {"attachments", [](PipelineDesc& d) { d.attachmentMask = 8; }},
      {"stream count", [](PipelineDesc& d) { d.vertexStreams.resize(2); }},
      {"attribute flag", [](PipelineDesc& d) { d.vertexStreams[0].attributes[0].flag = 0; }},
      {"attribute offset", [](PipelineDesc& d) { d.vertexStreams[0].attributes[0].offset = 4; }},
      {"stride", [](PipelineDesc& d) { d.vertexStreams[0].stride = 20; }},
      {"stream word", [](PipelineDesc& d) { d.vertexStreams[0].streamWord = 1; }},
      {"per instance", [](PipelineDesc& d) { d.vertexStreams[0].perInstance = 1; }},
      {"cull", [](PipelineDesc& d) { d.rasterizer.cullMode = CullMode::Back; }},
      {"offset clamp", [](PipelineDesc& d) { d.rasterizer.polygonOffsetClamp = 0.5f; }},
      {"blend enable", [](PipelineDesc& d) { d.blend.blendEnable = true; }},
      {"write mask", [](PipelineDesc& d) { d.blend.colorWriteMaskA = false; }},
      {"blend constant", [](PipelineDesc& d) { d.blend.blendConstants[3] = 1.0f; }},
      {"stencil ref", [](PipelineDesc& d) { d.depthStencil.backBufferStencilParams.reference = 1; }},
      {"depth write", [](PipelineDesc& d) { d.depthStencil.depthWriteEnable = false; }},
      {"topology", [](PipelineDesc& d) { d.topology = PrimitiveTopology::Lines; }},
      {"draw flag", [](PipelineDesc& d) { d.drawFlag = 1; }},
      {"colour format", [](PipelineDesc& d) { d.colorFormats[3] = 2; }},
      {"depth format", [](PipelineDesc& d) { d.depthFormat = 2; }},
      {"target word", [](PipelineDesc& d) { d.targetWord = 1; }},
  };
  // The base needs one stream with one attribute because several changes index element 0 of both.
  // The stride of 16 also differs from the 20 that the stride case writes.
  PipelineDesc base;
  base.vertexStreams.resize(1);
  base.vertexStreams[0].attributes.resize(1);
  base.vertexStreams[0].stride = 16;
  for (const auto& [name, change] : changes) {
    PipelineDesc other = base;
    change(other);
    EXPECT_FALSE(PipelineDescEquals(base, other)) << name;
    // Comparing the changed description with itself catches an equality that would answer false
    // for everything.
    EXPECT_TRUE(PipelineDescEquals(other, other)) << name;
  }
}

TEST(PipelineDesc, FloatsCompareByBitsWithSignedZeroFolded)
{
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    float a, b;
    // Only the sign of zero is folded: -nan and nan differ just in the sign bit and stay unequal,
    // and 1.0 differs from its next representable neighbour.
    bool equal;
  } cases[] = {
      {0.0f, -0.0f, true}, {nan, nan, true}, {1.0f, 1.0f, true}, {1.0f, std::nextafter(1.0f, 2.0f), false},
      {nan, 0.0f, false},  {-nan, nan, false},
  };
  for (const Case& c : cases) {
    PipelineDesc a, b;
    // The value goes into one rasterizer float and one blend float. An equal case needs both
    // fields to match, while an unequal case is satisfied by either.
    a.rasterizer.polygonOffsetUnits = c.a;
    b.rasterizer.polygonOffsetUnits = c.b;
    a.blend.blendConstants[0] = c.a;
    b.blend.blendConstants[0] = c.b;
    EXPECT_EQ(PipelineDescEquals(a, b), c.equal) << c.a << " vs " << c.b;
    // Equal keys must hash alike, or an unordered_map could search the wrong bucket for -0 after
    // storing +0. Unequal keys may collide, so nothing is asked of their hashes.
    if (c.equal) {
      EXPECT_EQ(PipelineDescHash{}(a), PipelineDescHash{}(b)) << c.a << " vs " << c.b;
    }
  }
  // A NaN description is found again in a cache keyed on it.
  std::unordered_map<PipelineDesc, int, PipelineDescHash, PipelineDescEqual> cache;
  // Under the ordinary float comparison NaN differs from itself, so this key would never be found
  // and each request would add another entry.
  PipelineDesc d;
  d.rasterizer.polygonOffsetFactor = nan;
  cache.emplace(d, 1);
  EXPECT_EQ(cache.count(d), 1u);
}

// Connects a PreRender to a Null backend and makes two shader pairs to switch between. The backend
// is declared before the PreRender, so it is destroyed after it, and the handles go first.
class PsoOnNull : public ::testing::Test
{
protected:
  void SetUp() override
  {
    pre.ConnectBackend(backend);
    // The four texts differ only in their spaces, which gives four distinct sources. Shaders
    // created with stage 1 are later bound to slot 0, and those with stage 2 to slot 1.
    vsA = Shader(1, "void main(){}", "vsA");
    fsA = Shader(2, "void main(){ }", "fsA");
    vsB = Shader(1, "void main(){  }", "vsB");
    fsB = Shader(2, "void main(){   }", "fsB");
  }
  void TearDown() override { pre.Disconnect(); }

  ResourceHandle Shader(uint32_t stage, const std::string& text, const char* name)
  {
    ResourceHandle h = pre.CreateShader(stage, text.data(), text.size(), name);
    // EXPECT is used because the ASSERT macros return without a value and cannot compile in a
    // function that returns a handle.
    EXPECT_TRUE(h.IsValid());
    return h;
  }
  void Bind(GraphicsPipelineStateObject& pso, const ResourceHandle& vs, const ResourceHandle& fs)
  {
    pso.SetShader(0, vs);
    pso.SetShader(1, fs);
  }
  int Created()
  {
    // Pending resource work is run before the counter is read, so that creations still waiting are
    // included.
    backend.ServiceResources();
    return backend.mPipelineCreations;
  }

  test::OwnedNullBackend backend;
  PreRender pre;
  ResourceHandle vsA, fsA, vsB, fsB;
};

TEST_F(PsoOnNull, SameStateReusesTheCurrentPipelineAndSwitchingHitsTheCache)
{
  GraphicsPipelineStateObject pso("Graphics PSO - ", &pre);
  EXPECT_TRUE(pso.IsDirty());
  Bind(pso, vsA, fsA);
  const ResourceHandle first = pso.GetPipeline();
  ASSERT_TRUE(first.IsValid());
  EXPECT_FALSE(pso.IsDirty());
  EXPECT_EQ(pso.GetDesc().shaders[0], vsA.GetId());

  Bind(pso, vsA, fsA); // same handles: nothing changes
  EXPECT_FALSE(pso.IsDirty());
  EXPECT_TRUE(pso.GetPipeline().SameResource(first));

  // Six switches need only two pipelines: the first round creates B, and each later change finds A
  // or B in the cache. That is why the cache size and the creation count both end at 2.
  for (int i = 0; i < 3; ++i) {
    Bind(pso, vsB, fsB);
    // Dirty means that the description changed since the last successful request, not that a
    // pipeline must be created; it is raised even for a state already in the cache.
    EXPECT_TRUE(pso.IsDirty());
    EXPECT_FALSE(pso.GetPipeline().SameResource(first));
    Bind(pso, vsA, fsA);
    EXPECT_TRUE(pso.GetPipeline().SameResource(first));
  }
  EXPECT_EQ(pso.GetCacheSize(), 2u);
  EXPECT_EQ(Created(), 2);
  // What reached the backend: the shaders and the name with both shader names.
  PipelineDescription described;
  ASSERT_TRUE(backend.DescribePipeline(first, described));
  ASSERT_EQ(described.shaders.size(), 2u);
  EXPECT_TRUE(described.shaders[0].SameResource(vsA));
  // The double space is the prefix's own trailing space plus one added when the name is built.
  // Each shader name is followed by a semicolon.
  EXPECT_EQ(pso.BuildPipelineName(), "Graphics PSO -  vsA;fsA;");
}

TEST_F(PsoOnNull, UnchangedSettersDoNotRaiseDirty)
{
  GraphicsPipelineStateObject pso("p", &pre);
  Bind(pso, vsA, fsA);
  ASSERT_TRUE(pso.GetPipeline().IsValid());
  // Every call down to the attachment mask passes what a new description already holds, so a
  // setter that raised the flag without comparing would fail here.
  pso.SetBlendParams(BlendParameters{});
  pso.SetDepthStencilParams(DepthStencilParameters{});
  pso.SetTargetFormats(nullptr);
  pso.SetVertexLayout({});
  pso.SetRenderTarget(ResourceHandle{});
  pso.SetCullMode(CullMode::None);
  pso.SetTopology(PrimitiveTopology::Triangles);
  pso.SetDrawFlag(0);
  pso.SetAttachmentMask(~uint64_t(0));
  EXPECT_FALSE(pso.IsDirty());

  BlendParameters negativeZero;
  // The setter has to fold signed zero just as the equality does; a plain byte comparison would
  // see a change.
  negativeZero.blendConstants[2] = -0.0f;
  pso.SetBlendParams(negativeZero);
  EXPECT_FALSE(pso.IsDirty());

  // The second offset follows from the first attribute: three 4-byte floats end at 12, and two
  // more make the stride of 20.
  const VertexAttribute attributes[2] = {{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0},
                                         {VertexSemantic::TexCoord0, GfxVertexComponentFormat::FloatVec2, 12, 0}};
  StreamDescription stream;
  stream.attributes = attributes;
  stream.attributeCount = 2;
  stream.stride = 20;
  pso.SetVertexLayout({&stream, 1});
  EXPECT_TRUE(pso.IsDirty());
  ASSERT_TRUE(pso.GetPipeline().IsValid());
  // The description keeps the layout in its own vectors, so passing the same layout again is
  // recognised by comparing contents.
  pso.SetVertexLayout({&stream, 1});
  EXPECT_FALSE(pso.IsDirty());
  ASSERT_EQ(pso.GetDesc().vertexStreams.size(), 1u);
  EXPECT_EQ(pso.GetDesc().vertexStreams[0].attributes[1].offset, 12u);
  EXPECT_EQ(pso.GetDesc().vertexStreams[0].stride, 20u);
}

TEST_F(PsoOnNull, TargetFormatsComeFromTheAttachments)
{
  GraphicsPipelineStateObject pso("p", &pre);
  Bind(pso, vsA, fsA);
  // Getting a pipeline first clears the flag, so the dirty check further down can only be caused
  // by SetTargetFormats.
  ASSERT_TRUE(pso.GetPipeline().IsValid());

  RenderTargetInfo info;
  RenderTargetAttachmentInfo color, depth;
  color.attachmentBit = uint64_t(RTAttachmentFlags::Color0);
  color.description.format = PixelFormat(2);
  depth.attachmentBit = uint64_t(RTAttachmentFlags::Depth);
  depth.description.format = PixelFormat(40);
  depth.description.flags = 5;
  // Depth is listed before colour on purpose: the attachment bit decides the destination, not the
  // list position. Format 2 lands in colour slot 0, format 40 in the depth format, and the depth
  // attachment's flags, 5, in the target word.
  info.attachmentInfos = {depth, color};
  pso.SetTargetFormats(&info);
  EXPECT_TRUE(pso.IsDirty());
  EXPECT_EQ(pso.GetDesc().colorFormats, (std::array<uint32_t, 4>{2, 0, 0, 0}));
  EXPECT_EQ(pso.GetDesc().depthFormat, 40u);
  EXPECT_EQ(pso.GetDesc().targetWord, 5u);

  ASSERT_TRUE(pso.GetPipeline().IsValid());
  pso.SetTargetFormats(&info);
  EXPECT_FALSE(pso.IsDirty());
  pso.SetTargetFormats(nullptr);
  EXPECT_TRUE(pso.IsDirty());
  EXPECT_EQ(pso.GetDesc().colorFormats, (std::array<uint32_t, 4>{}));
  EXPECT_EQ(pso.GetDesc().depthFormat, 0u);
  EXPECT_EQ(pso.GetDesc().targetWord, 0u);
}

TEST_F(PsoOnNull, ShadersThatAreNotUsableGiveTheEmptyHandleQuietly)
{
  ke::test::LogCapture log;
  GraphicsPipelineStateObject pso("p", &pre);
  test::OwnedNullBackend other;
  pre.Disconnect();
  pre.ConnectBackend(other); // the shaders belong to another backend's table
  Bind(pso, vsA, fsA);
  EXPECT_FALSE(pso.GetPipeline().IsValid());
  // The flag stays up after the failed request, so once the first backend is connected again the
  // same description succeeds without binding the shaders anew.
  EXPECT_TRUE(pso.IsDirty());
  EXPECT_TRUE(log.Lines().empty());
  // The second backend is a local that dies before TearDown, so the PreRender must leave it within
  // the test.
  pre.Disconnect();
  pre.ConnectBackend(backend);
  EXPECT_TRUE(pso.GetPipeline().IsValid());
}

// An owner that accepts every input and a listener that refuses every creation.
class RefusingListener : public test::FakeBackend
{
public:
  ResourceHandle CreatePipelineDeferred(PipelineDescription) override
  {
    // Counting happens here because the empty handle returned looks the same on each attempt.
    ++mAttempts;
    return {};
  }
  int mAttempts = 0;
};
class AcceptingOwner : public RenderResourceInfo
{
public:
  ResourceHandle AcquireBufferHandle(ResourceIdPair) override { return {}; }
  ResourceHandle AcquireTextureHandle(ResourceIdPair) override { return {}; }
  ResourceHandle AcquireSamplerHandle(ResourceIdPair) override { return {}; }
  // Accepting every description lets the request get as far as the listener, so the failure under
  // test is the creation itself.
  bool ValidatePipelineDescription(const PipelineDescription&) override { return true; }
  std::shared_ptr<const PipelineLayout> GetPipelineLayout(const ResourceHandle&) override { return nullptr; }
};

TEST(PipelineStateObject, FailedCreationIsLoggedAndRetriedOnTheNextRequest)
{
  RefusingListener listener;
  AcceptingOwner owner;
  PreRender pre;
  pre.Connect(&listener, &owner, 8, false);
  GraphicsPipelineStateObject pso("Graphics PSO - ", &pre);
  // The shaders must be valid handles, since unusable ones give the empty handle without any log
  // line.
  pso.SetShader(0, test::FakeHandleTable::Issue(listener.mTable));
  pso.SetShader(1, test::FakeHandleTable::Issue(listener.mTable));
  ke::test::LogCapture log;
  EXPECT_FALSE(pso.GetPipeline().IsValid());
  EXPECT_FALSE(pso.GetPipeline().IsValid());
  // Two requests make two attempts and two log lines, and the cache stays empty: a failure is
  // never stored as a result.
  EXPECT_EQ(listener.mAttempts, 2);
  EXPECT_TRUE(pso.IsDirty());
  EXPECT_EQ(pso.GetCacheSize(), 0u);
  ASSERT_EQ(log.Lines().size(), 2u);
  EXPECT_EQ(log.Lines()[0].text, "Failed to create pipeline");
  EXPECT_EQ(log.Lines()[0].func, "GetPipeline");
  pre.Disconnect();
}

TEST(PipelineStateObject, AHandleTheOwnerRefusesIsHeldAsEmpty)
{
  auto table = test::FakeHandleTable::Make();
  ResourceHandle shader = test::FakeHandleTable::Issue(table);
  // The handle is issued while the table is alive and refused only when it is copied into the
  // description, which then holds an empty handle with id 0. No PreRender is needed because no
  // pipeline is requested.
  table->mAlive = false; // the copy's count is refused
  GraphicsPipelineStateObject pso("p", nullptr);
  pso.SetShader(0, shader);
  EXPECT_EQ(pso.GetDesc().shaders[0], 0u);
  EXPECT_TRUE(pso.IsDirty());
}

} // namespace
} // namespace ke::render
