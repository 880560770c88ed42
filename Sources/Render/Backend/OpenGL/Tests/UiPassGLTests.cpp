// UI window passes, stencil outputs of fullscreen passes and float inputs on GL: frames
// recorded as the front end records them, replayed, and their pixels read back.
#include "ReplayFrameFixture.h"

#include "Render/Backend/OpenGL/FullscreenPipeline.h"
#include "Render/Backend/OpenGL/UiPassGL.h"

#include <cstring>

namespace ke::render::test {
namespace {

// The clip test reads the command's constants: with clip meta x set, what lies right of
// clip 0's first column x is cut away.
constexpr const char* kUiBlock = R"(
layout(std140) uniform UiWindow {
  mat4 uiTransform; vec4 uiClipMeta; mat4 uiClip0; mat4 uiClip1; mat4 uiClip2; mat4 uiClip3; mat4 uiClipHole;
  vec4 effectTime;
};
)";
const std::string kUiVertex = std::string(kUiBlock) + R"(
in vec2 v_position0;
in vec2 v_texCoord0;
in vec4 v_color0;
out vec2 uv;
out vec4 colour;
void main() { uv = v_texCoord0; colour = v_color0; gl_Position = uiTransform * vec4(v_position0, 0.0, 1.0); }
)";
// Pixel centres decide the clip: with clip x 8, pixel 7 (centre 7.5) stays and pixel 8 (centre
// 8.5) is discarded. Green is raised by the effect time and by y of the hole matrix's column 3, so
// both constants can be read off the image.
const std::string kUiFragment = std::string(kUiBlock) + R"(
uniform sampler2D uiTexture;
in vec2 uv;
in vec4 colour;
out vec4 outColor;
void main() {
  if (uiClipMeta.x > 0.5 && gl_FragCoord.x > uiClip0[0].x) discard;
  outColor = texture(uiTexture, uv) * colour + vec4(0.0, effectTime.x + uiClipHole[3].y, 0.0, 0.0);
}
)";

// The parameters the front end gives UI window kinds 13 (nearest) and 14 (linear).
std::shared_ptr<const SampledPipelineRequest> UiRequest(bool linear)
{
  auto r = std::make_shared<SampledPipelineRequest>();
  r->effectKind = linear ? 14 : 13;
  SampledPipelineParams& p = r->params;
  p.effectKind = r->effectKind;
  p.samplerCount = 1;
  std::strcpy(p.samplers[0].name, "uiTexture");
  p.samplers[0].params.filter = linear ? TextureFiltering::Linear : TextureFiltering::None;
  struct U
  {
    const char* name;
    uint32_t kind, words, offset;
  };
  // Kind 2 is a mat4 of 16 words and kind 0 a vec4 of 4; offsets count 32-bit words. Each entry
  // starts where the one before ends, and the last gives 100 + 4 = 104, the value of mainWords.
  // The order is that of the std140 block, where these types need no padding.
  const U uniforms[] = {{"uiTransform", 2, 16, 0}, {"uiClipMeta", 0, 4, 16}, {"uiClip0", 2, 16, 20},
                        {"uiClip1", 2, 16, 36},    {"uiClip2", 2, 16, 52},  {"uiClip3", 2, 16, 68},
                        {"uiClipHole", 2, 16, 84}, {"effectTime", 0, 4, 100}};
  for (const U& u : uniforms) {
    SampledPipelineParams::Uniform& out = p.uniforms[p.uniformCount++];
    std::strcpy(out.name, u.name);
    out.kind = u.kind, out.wordCount = u.words, out.wordOffset = u.offset;
  }
  p.mainWords = 104;
  return r;
}

// Position at byte 0, texture coordinate at 8, colour at 16 and 24 bytes the test shaders do not
// read, 44 in all. AddQuad copies this struct as raw bytes, so its layout has to be the vertex
// format itself.
struct UiVertex
{
  float x, y, u, v;
  uint8_t colour[4];
  uint8_t rest[24];
};
static_assert(sizeof(UiVertex) == kUiVertexBytes);

// Pixels to clip space over a 16 x 16 target.
constexpr float kPixelTransform[16] = {0.125f, 0, 0, 0, 0, 0.125f, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
constexpr float kClear[4] = {0.0f, 0.0f, 0.25f, 1.0f};
constexpr std::array<uint8_t, 4> kClearPixel = {0, 0, 64, 255};

// Keeps one 16 x 16 target, two pipelines that differ only in their filter, and a 2 x 1 texture.
// ThreeRows builds a window over them and RecordWindow hands it to the recorder; both belong
// between Admit and PublishAndReplay, because the references inside a window are those of the
// admitted frame.
class UiPassGLTest : public ReplayFrameTest
{
protected:
  void SetUp() override
  {
    ReplayFrameTest::SetUp();
    // The base set-up can end without a backend, and then nothing below could be made.
    if (!mGL) return;
    mTarget = MakeTarget(16, 16, {{8, PixelFormat::RGBA8888}}, &mTargetHandle);
    ASSERT_NE(mTarget, nullptr);
    const ResourceHandle vs = MakeShader(ShaderType::Vertex, kUiVertex, "ui vs");
    const ResourceHandle fs = MakeShader(ShaderType::Fragment, kUiFragment, "ui fs");
    std::array<VertexStreamElement, kUiVertexElementCount> elements{};
    const uint32_t n = BuiltinVertexElements(kUiVertexLayout, elements);
    ASSERT_EQ(n, kUiVertexElementCount);
    const std::vector<VertexAttribute> attributes(elements.begin(), elements.end());
    mNearest = MakePipeline("ui nearest", vs, fs, mTargetHandle, attributes, kUiVertexBytes, UiRequest(false));
    mLinear = MakePipeline("ui linear", vs, fs, mTargetHandle, attributes, kUiVertexBytes, UiRequest(true));
    ASSERT_TRUE(mNearest.IsValid() && mLinear.IsValid());
    // Red then blue, stretched over the whole width.
    const uint8_t texels[8] = {255, 0, 0, 255, 0, 0, 255, 255};
    ASSERT_NE(MakeTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 2, 1), texels), nullptr);
    // MakeTexture returns the texture and leaves its handle at the end of mHandles, so the handle
    // has to be picked up before another one is added.
    mTexture = mHandles.back();
  }
  // Covers every handle this class holds itself; a handle member added later belongs in the list
  // too.
  void ReleaseHandles() override
  {
    for (ResourceHandle* h : {&mTargetHandle, &mNearest, &mLinear, &mTexture}) h->Reset();
  }

  static void AddQuad(UiGeometry& g, float x0, float y0, float x1, float y1, std::array<uint8_t, 4> colour)
  {
    // Indices count from the start of the shared vertex bytes, so a quad adds the number of
    // vertices already there. The second quad gets base 4 and the indices 4, 5, 6, 6, 5, 7.
    const uint32_t base = uint32_t(g.vertices.size() / kUiVertexBytes);
    const UiVertex corners[4] = {{x0, y0, 0, 0, {}, {}}, {x1, y0, 1, 0, {}, {}}, {x0, y1, 0, 1, {}, {}},
                                 {x1, y1, 1, 1, {}, {}}};
    for (UiVertex v : corners) {
      std::memcpy(v.colour, colour.data(), 4);
      const auto* bytes = reinterpret_cast<const uint8_t*>(&v);
      g.vertices.insert(g.vertices.end(), bytes, bytes + sizeof v);
    }
    for (uint32_t i : {0u, 1u, 2u, 2u, 1u, 3u}) {
      const uint32_t index = base + i;
      const auto* bytes = reinterpret_cast<const uint8_t*>(&index);
      g.indices.insert(g.indices.end(), bytes, bytes + 4);
    }
  }

  // Three rows of the target: nearest, linear (with a hole constant), nearest clipped at
  // x 8 with a half-red vertex colour. The effect time adds a quarter of green throughout.
  struct Window
  {
    RecordedUiWindow window;
    std::vector<RecordedUiDrawCommand> commands;
    std::vector<RecordedUiTextureEntry> entries;
    UiGeometry geometry;
  };
  Window ThreeRows()
  {
    Window w;
    w.window.target = Asset(FrameAssetClass::RenderTarget, mTargetHandle).ToU64();
    w.window.nearestPipeline = Asset(FrameAssetClass::Pipeline, mNearest).ToU64();
    w.window.linearPipeline = Asset(FrameAssetClass::Pipeline, mLinear).ToU64();
    w.window.effectTime = 0.25f;
    w.window.viewport = {0, 0, 16, 16};
    // The matrix is stored by columns: x becomes 0.125 x - 1, so pixel 0 goes to -1, 8 to 0 and 16
    // to 1.
    std::memcpy(w.window.windowWords.data(), kPixelTransform, 64);
    // The same texture twice; the second field picks the pipeline, 0 for nearest and 1 for linear.
    // A command chooses between them through its textureEntryIndex.
    w.entries = {{Asset(FrameAssetClass::Texture, mTexture), 0}, {Asset(FrameAssetClass::Texture, mTexture), 1}};
    AddQuad(w.geometry, 0, 0, 16, 5, {255, 255, 255, 255});
    AddQuad(w.geometry, 0, 5, 16, 10, {255, 255, 255, 255});
    AddQuad(w.geometry, 0, 10, 16, 16, {128, 255, 255, 255});
    w.commands.resize(3);
    for (uint32_t i = 0; i < 3; ++i) w.commands[i].firstIndex = 6 * i, w.commands[i].indexCount = 6;
    w.commands[1].textureEntryIndex = 1;
    const float hole = 0.25f, clipOn = 1.0f, clipX = 8.0f;
    // A command's constants begin after the transform, so an index here is the word offset in the
    // block less 16. The hole matrix sits at 84 - 16 = 68, its column 3 at + 12 and y at + 1, word
    // 81; clip 0 is at 20 - 16 = 4. The words are raw bits, hence memcpy.
    std::memcpy(&w.commands[1].constantWords[68 + 12 + 1], &hole, 4); // clip hole column 3, y
    std::memcpy(&w.commands[2].constantWords[0], &clipOn, 4);          // clip meta x
    std::memcpy(&w.commands[2].constantWords[4], &clipX, 4);           // clip 0 column 0, x
    return w;
  }

  // Copies the geometry into an object of its own, so the same Window can be recorded twice or
  // changed afterwards without touching what the recorder was given.
  bool RecordWindow(const Window& w)
  {
    return mRecorder->UiWindow(w.window, w.commands, w.entries, std::make_shared<UiGeometry>(w.geometry));
  }

  RenderTargetGL* mTarget = nullptr;
  ResourceHandle mTargetHandle, mNearest, mLinear, mTexture;
};

TEST(BuiltinVertexElementsTest, UiLayoutIsFortyFourBytes)
{
  std::array<VertexStreamElement, kUiVertexElementCount> elements{};
  ASSERT_EQ(BuiltinVertexElements(kUiVertexLayout, elements), 9u);
  EXPECT_EQ(elements[2].semantic, VertexSemantic::Color0);
  EXPECT_EQ(elements[2].normalized, 1u);
  EXPECT_EQ(elements[8].semantic, VertexSemantic::Data4);
  EXPECT_EQ(elements[8].offset + VertexFormatSize(elements[8].format), kUiVertexBytes);
  // A layout number it does not know and a span one element too short both give 0, so callers have
  // to check the count before they use the elements.
  EXPECT_EQ(BuiltinVertexElements(2, elements), 0u);
  EXPECT_EQ(BuiltinVertexElements(kUiVertexLayout, std::span(elements).first(8)), 0u);
}

TEST(UiWindowKeyTest, FollowsTheWindowsPlaceAndItsBytes)
{
  UiGeometry a;
  // One vertex and three 32-bit indices. The changes below hit the last byte of each array, so a
  // version that left out the tail or the indices would be caught.
  a.vertices.assign(44, 1);
  a.indices.assign(12, 0);
  UiGeometry b = a;
  EXPECT_EQ(UiWindowKeyOf(0, a).version, UiWindowKeyOf(0, b).version);
  EXPECT_NE(UiWindowKeyOf(0, a).id, UiWindowKeyOf(1, a).id);
  b.vertices[43] = 2;
  EXPECT_NE(UiWindowKeyOf(0, a).version, UiWindowKeyOf(0, b).version);
  b = a;
  b.indices[11] = 1;
  EXPECT_NE(UiWindowKeyOf(0, a).version, UiWindowKeyOf(0, b).version);
  EXPECT_NE(UiWindowKeyOf(0, UiGeometry{}).version, 0u);
}

// One window of three quads: the nearest and the linear pipeline by texture entry, the
// transform, vertex colours, effect time and each command's clip constants.
TEST_F(UiPassGLTest, WindowQuadsDrawWithTheirPipelineAndClip)
{
  ke::test::LogCapture log;
  // Frame references are the frame's own: each frame records the window anew.
  auto frame = [&](uint64_t index, bool lastRowRed, int windows = 1) {
    ASSERT_TRUE(Admit(index));
    RecordClear(mTargetHandle, 16, 16, kClear);
    Window w = ThreeRows();
    // Vertices 8 to 11 are the third quad and byte 16 of a vertex is its red, so 128 becomes 255
    // and the geometry changes in content but not in size.
    if (lastRowRed)
      for (size_t v = 8; v < 12; ++v) w.geometry.vertices[v * kUiVertexBytes + 16] = 255;
    for (int i = 0; i < windows; ++i) ASSERT_TRUE(RecordWindow(w));
    ASSERT_TRUE(PublishAndReplay());
  };
  frame(1, false);
  EXPECT_FALSE(Logged(log, "RenderUiWindow"));
  EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
  EXPECT_EQ(mGL->FrameStats().skippedOperations, 0u);
  std::vector<uint8_t> pixels = ReadRGBA8(mTarget->AttachmentTexture(8));
  struct Expect
  {
    uint32_t x, y;
    std::array<uint8_t, 4> rgba;
  };
  // Pixel 7 samples at 7.5 / 16 = 0.47, left of the texel edge at 0.5, and pixel 8 at 0.53. Green
  // is 0.25 x 255, about 64, from the effect time alone.
  const Expect exact[] = {
      {7, 2, {255, 64, 0, 255}},  {8, 2, {0, 64, 255, 255}}, // nearest: the texel edge at the middle
      {3, 13, {128, 64, 0, 255}}, {7, 13, {128, 64, 0, 255}}, // half red, left of the clip
      {8, 13, kClearPixel},       {15, 15, kClearPixel},      // clipped away
  };
  for (const Expect& e : exact)
    EXPECT_TRUE(Near(Pixel(pixels, 16, e.x, e.y), e.rgba))
        << e.x << "," << e.y << ": " << Text(Pixel(pixels, 16, e.x, e.y));
  // Linear: both texels mix in the middle; the hole constant adds another quarter of green.
  for (uint32_t x : {7u, 8u}) {
    // Pixel 7 lies 0.44 of the way from the red texel centre to the blue one, which gives about
    // 143 red and 112 blue; pixel 8 is the mirror image. Green is 0.25 + 0.25 = 0.5, or 128.
    const std::array<uint8_t, 4> p = Pixel(pixels, 16, x, 7);
    EXPECT_GT(p[0], 90) << x;
    EXPECT_GT(p[2], 90) << x;
    EXPECT_NEAR(p[1], 128, 1) << x;
  }
  EXPECT_GT(Pixel(pixels, 16, 7, 7)[0], Pixel(pixels, 16, 8, 7)[0]);

  bool counted = false;
  // The pass is recognised by its stage, its name and a value sum of 3, which matches the window's
  // three commands.
  for (const TargetPassRecord& r : mGL->FrameStats().targetPasses)
    // The replay draws into its captured storage over the target's attachments.
    if (r.renderStage == kUiRenderStage && r.name == "Captured render target storage" && r.valueSum == 3)
      counted = true;
  EXPECT_TRUE(counted);

  // The same geometry again reuses the window's buffers; changed bytes are uploaded.
  ReplayPassResourcesGL& resources = mGL->PassResources();
  ASSERT_EQ(resources.uiBuffers.size(), 1u);
  // Equal storage tells that the buffer was kept, equal version that its bytes had not changed.
  // The entry is looked up by index each time, since the list grows and shrinks between frames.
  const ResourceStorage* vertices = resources.uiBuffers[0].vertices.GetStorage();
  const uint64_t uploads = resources.uiBuffers[0].version;
  frame(2, false);
  ASSERT_EQ(resources.uiBuffers.size(), 1u);
  EXPECT_EQ(resources.uiBuffers[0].vertices.GetStorage(), vertices);
  EXPECT_EQ(resources.uiBuffers[0].version, uploads);
  EXPECT_EQ(ReadRGBA8(mTarget->AttachmentTexture(8)), pixels);

  frame(3, true); // the last row's vertices full red
  EXPECT_NE(resources.uiBuffers[0].version, uploads);
  EXPECT_TRUE(Near(Pixel(ReadRGBA8(mTarget->AttachmentTexture(8)), 16, 3, 13), {255, 64, 0, 255}));
  // Each window has its buffers; those of a window no longer drawn are released.
  frame(4, true, 2);
  // Two windows with equal bytes still get separate buffers, because the window's place in the
  // frame is part of its key.
  EXPECT_EQ(resources.uiBuffers.size(), 2u);
  frame(5, true, 1);
  EXPECT_EQ(resources.uiBuffers.size(), 1u);
  EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
}

// A window without a target draws into the default framebuffer.
TEST_F(UiPassGLTest, WindowWithoutTargetDrawsIntoTheDefaultFramebuffer)
{
  SwapChainInfo info;
  ASSERT_TRUE(mGL->QuerySwapChainInfo(info));
  if (info.width < 16 || info.height < 16) GTEST_SKIP() << "the default framebuffer is smaller than the window";
  std::array<uint32_t, 4> clear{};
  std::memcpy(clear.data(), kClear, 16);
  // Null stands for the default framebuffer. It is cleared directly, outside the recorded frame,
  // with the float bits passed as words.
  ASSERT_TRUE(mGL->ClearTarget(nullptr, 8, &clear));
  ke::test::LogCapture log;
  ASSERT_TRUE(Admit(1));
  Window w = ThreeRows();
  w.window.target = 0;
  ASSERT_TRUE(RecordWindow(w));
  ASSERT_TRUE(PublishAndReplay());
  EXPECT_FALSE(Logged(log, "RenderUiWindow"));
  EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
  ASSERT_TRUE(mGL->Finish());
  std::vector<uint8_t> pixels(16 * 16 * 4);
  mGL->StateCache().BindFramebuffer(kGLReadFramebufferMask, mGL->DefaultFramebuffer());
  // GL_BACK names a buffer of framebuffer 0; with a framebuffer object bound the call would be an
  // error.
  if (mGL->DefaultFramebuffer() == 0) glReadBuffer(GL_BACK);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, 16, 16, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  EXPECT_TRUE(Near(Pixel(pixels, 16, 7, 2), {255, 64, 0, 255})) << Text(Pixel(pixels, 16, 7, 2));
  EXPECT_TRUE(Near(Pixel(pixels, 16, 8, 2), {0, 64, 255, 255})) << Text(Pixel(pixels, 16, 8, 2));
  EXPECT_TRUE(Near(Pixel(pixels, 16, 12, 13), kClearPixel)) << Text(Pixel(pixels, 16, 12, 13));
}

// Windows that cannot be prepared are left out with the site; the rest of the frame draws.
TEST_F(UiPassGLTest, WindowsThatDoNotPrepareAreLeftOut)
{
  const ResourceHandle positionsBuffer = [&] {
    const float triangle[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0};
    return MakeBuffer(sizeof triangle, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), triangle);
  }();
  // A pipeline made without a sampled request. It draws the red triangle that proves the frame
  // went on, and its reference also serves as the unsuitable pipeline in the last case.
  const ResourceHandle tint =
      MakePipeline("tint", mTintVS, mTintFS, mTargetHandle,
                   {{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12);
  ASSERT_TRUE(tint.IsValid());
  struct Case
  {
    const char* what;
    void (*change)(Window&, uint64_t plainPipeline);
    const char* site;
  };
  // Command 2 starts at index 12, so 12 more would reach 24 where only 18 exist. The entries are 0
  // and 1, which puts 2 outside, and the twelve vertices are 0 to 11, which puts index 12 past
  // them.
  const Case cases[] = {
      {"a command past the uploaded indices", [](Window& w, uint64_t) { w.commands[2].indexCount = 12; }, "range"},
      {"a texture entry outside the window", [](Window& w, uint64_t) { w.commands[0].textureEntryIndex = 2; },
       "range"},
      {"an index past the vertices", [](Window& w, uint64_t) { w.geometry.indices[0] = 12; }, "geometry"},
      {"a pipeline without a sampled layout", [](Window& w, uint64_t plain) { w.window.linearPipeline = plain; },
       "pipeline"},
  };
  const float red[4] = {1, 0, 0, 1};
  uint64_t frameIndex = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ke::test::LogCapture log;
    ASSERT_TRUE(Admit(frameIndex++));
    RecordClear(mTargetHandle, 16, 16, kClear);
    Window w = ThreeRows();
    c.change(w, Asset(FrameAssetClass::Pipeline, tint).ToU64());
    ASSERT_TRUE(RecordWindow(w));
    RecordDraw(TriangleDraw(tint, mTargetHandle, positionsBuffer, red));
    const uint64_t skipped = mGL->FrameStats().skippedOperations;
    ASSERT_TRUE(PublishAndReplay());
    // The log line is once per site.
    if (std::strcmp(c.what, "a texture entry outside the window") != 0) {
      EXPECT_TRUE(Logged(log, std::string("RenderUiWindow: window skipped, publication failed at ") + c.site));
    }
    // One skip for three commands: the window is dropped whole, not command by command.
    EXPECT_EQ(mGL->FrameStats().skippedOperations - skipped, 1u);
    EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
    const std::vector<uint8_t> pixels = ReadRGBA8(mTarget->AttachmentTexture(8));
    // The triangle covers the lower left half and is recorded after the window, so red here shows
    // that the replay carried on past the skipped window.
    EXPECT_EQ(Pixel(pixels, 16, 1, 1), (std::array<uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(Pixel(pixels, 16, 14, 14), kClearPixel); // no quad of the window
    // A skipped window must leave no constant blocks behind in the frame.
    EXPECT_TRUE(Frame().mLooseConstantBlocks.empty());
  }
}

// ---------------------------------------------------------------------------------------
// Fullscreen passes with a stencil output and float inputs

constexpr const char* kEffectVertex = R"(
in vec2 v_position0;
in vec2 v_texCoord0;
out vec2 uv;
void main() { uv = v_texCoord0; gl_Position = vec4(v_position0, 0.0, 1.0); }
)";
constexpr const char* kEffectFragment = R"(
uniform sampler2D u_source;
uniform vec4 u_scale;
in vec2 uv;
out vec4 outColor;
void main() { outColor = texture(u_source, uv) * u_scale; }
)";

// Samples one fixed point, uv * scale.xy + scale.zw, to show the filter.
constexpr const char* kPointFragment = R"(
uniform sampler2D u_source;
uniform vec4 u_scale;
in vec2 uv;
out vec4 outColor;
void main() { outColor = texture(u_source, uv * u_scale.xy + u_scale.zw); }
)";

// The filter is the only thing callers choose. The single uniform takes four words, which makes
// mainWords 4 and matches the 16 bytes that Pass copies into the parameters.
std::shared_ptr<const SampledPipelineRequest> EffectRequest(TextureFiltering filter)
{
  auto r = std::make_shared<SampledPipelineRequest>();
  r->effectKind = 2;
  SampledPipelineParams& p = r->params;
  p.effectKind = 2;
  p.samplerCount = 1;
  std::strcpy(p.samplers[0].name, "u_source");
  p.samplers[0].params.filter = filter;
  p.uniformCount = 1;
  std::strcpy(p.uniforms[0].name, "u_scale");
  p.uniforms[0].wordCount = 4;
  p.mainWords = 4;
  return r;
}

// Two floats of position, then two of texture coordinate: the second starts at byte 8, and the
// stride given to MakePipeline is 16.
const std::vector<VertexAttribute> kEffectAttributes = {
    {VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec2, 0, 0},
    {VertexSemantic::TexCoord0, GfxVertexComponentFormat::FloatVec2, 8, 0}};

class FullscreenOutputGLTest : public ReplayFrameTest
{
protected:
  void SetUp() override
  {
    ReplayFrameTest::SetUp();
    if (!mGL) return;
    mVS = MakeShader(ShaderType::Vertex, kEffectVertex, "effect vs");
    mFS = MakeShader(ShaderType::Fragment, kEffectFragment, "effect fs");
  }
  void ReleaseHandles() override
  {
    for (ResourceHandle* h : {&mVS, &mFS}) h->Reset();
  }

  // The one target is both read and written, so callers add the copy-back flag, which brings the
  // scratch result back into it. Call this after Admit, since the references belong to the
  // admitted frame. The scale becomes the shader's u_scale.
  RecordedFullscreenPass Pass(const ResourceHandle& source, const ResourceHandle& pipeline, const float scale[4])
  {
    RecordedFullscreenPass p;
    p.outputTarget = Asset(FrameAssetClass::RenderTarget, source);
    p.pipeline = Asset(FrameAssetClass::Pipeline, pipeline);
    p.inputKinds[0] = 1;
    p.renderStage = 19;
    p.attachmentMask = 8;
    std::memcpy(p.parameters.data(), scale, 16);
    return p;
  }

  ResourceHandle mVS, mFS;
};

// A pass with the stencil flag draws only where the source's stencil lets it: the scratch
// colour with the source's depth-stencil, copied back into the source.
TEST_F(FullscreenOutputGLTest, StencilOutputDrawsWhereTheSourceStencilPasses)
{
  ResourceHandle sourceHandle;
  RenderTargetGL* source = MakeTarget(16, 16, {{4, PixelFormat::Depth24Stencil8}, {8, PixelFormat::RGBA8888}},
                                      &sourceHandle);
  ASSERT_NE(source, nullptr);
  // Stencil 1 in the lower left half, drawn directly.
  StencilParams mark;
  // The stencil is cleared to 0 below, so after the marker draw it is 1 inside the triangle and 0
  // elsewhere.
  mark.passOp = StencilOp::Replace, mark.reference = 1;
  const ResourceHandle marker =
      MakePipeline("stencil marker", mTintVS, mTintFS, sourceHandle,
                   {{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0}}, 12, nullptr, mark);
  ASSERT_TRUE(marker.IsValid());
  const float triangle[] = {-1, -1, 0, 1, -1, 0, -1, 1, 0};
  const ResourceHandle positions =
      MakeBuffer(sizeof triangle, uint32_t(GfxIBufferUsage::UsageVertexBufferBIT), triangle);
  const float one = 1.0f;
  // One entry for each attachment in the mask, lowest bit first: depth 1.0 with stencil 0, then
  // opaque white. Values are passed as raw words, hence the bit casts.
  std::array<uint32_t, 4> clears[2] = {{std::bit_cast<uint32_t>(one), 0, 0, 0},
                                       {std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(1.0f),
                                        std::bit_cast<uint32_t>(1.0f), std::bit_cast<uint32_t>(1.0f)}};
  ASSERT_TRUE(mGL->ClearTarget(source, 4 | 8, clears));
  auto* markerPipeline = static_cast<PipelineGL*>(mGL->PipelineStorageOf(marker));
  mGL->SetViewportAndScissor({{0, 0, 16, 16}, 0, {}}, false);
  mGL->StateCache().UseProgram(markerPipeline->Program()->GLProgram());
  const float white[4] = {1, 1, 1, 1};
  // White on a white target: the marker changes the stencil and leaves the colour as it was
  // cleared, so frame 1 does read white.
  ASSERT_TRUE(mGL->BindConstant(markerPipeline->Program()->Constants()[0], white, 16));
  VertexStreamBinding stream;
  stream.buffer = {positions.GetId(), positions.GetSerial()};
  const VertexAttribute element{VertexSemantic::Position0, GfxVertexComponentFormat::FloatVec3, 0, 0};
  // The stream holds a pointer to this local, which must stay alive until Draw returns.
  stream.elements = &element;
  stream.elementCount = 1;
  stream.stride = 12;
  const DrawRange range{0, 3, 0, 1, 0};
  ASSERT_TRUE(mGL->Draw(markerPipeline, source, nullptr, &stream, 1, &range, 1));

  StencilParams equalOne;
  equalOne.compareOp = CompareFunc::Equal, equalOne.reference = 1;
  const ResourceHandle effect = MakePipeline("stencil effect", mVS, mFS, sourceHandle, kEffectAttributes, 16,
                                             EffectRequest(TextureFiltering::None), equalOne);
  ASSERT_TRUE(effect.IsValid());
  const float half[4] = {0.5f, 0.25f, 1.0f, 1.0f};
  const ResourceStorage* made = nullptr;
  // The second frame repeats the pass on the result of the first. It can draw only if copying back
  // left the marked stencil in place, and it shows whether the stencil output is reused.
  for (uint64_t frame = 1; frame <= 2; ++frame) {
    ke::test::LogCapture log;
    ASSERT_TRUE(Admit(frame));
    RecordedFullscreenPass p = Pass(sourceHandle, effect, half);
    p.flags = kFullscreenStencil | kFullscreenCopyBack | kFullscreenClearOutput;
    p.attachmentMask = 8 | 4;
    ASSERT_TRUE(mRecorder->FullscreenPass(p));
    ASSERT_TRUE(PublishAndReplay());
    EXPECT_FALSE(Logged(log, "RenderFullscreen"));
    EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
    const std::vector<uint8_t> pixels = ReadRGBA8(source->AttachmentTexture(8));
    // Frame 1 reads white, frame 2 what frame 1 left.
    const std::array<uint8_t, 4> inside = frame == 1 ? std::array<uint8_t, 4>{128, 64, 255, 255}
                                                     : std::array<uint8_t, 4>{64, 16, 255, 255};
    // Scaling white by 0.5 and 0.25 gives 128 and 64, and once more 64 and 16. Rounding carries
    // over from the first frame to the second, and the tolerance of 2 leaves room for it.
    EXPECT_TRUE(Near(Pixel(pixels, 16, 2, 2), inside, 2)) << Text(Pixel(pixels, 16, 2, 2));
    // Outside the stencil the cleared scratch colour is copied back.
    EXPECT_EQ(Pixel(pixels, 16, 14, 14), (std::array<uint8_t, 4>{0, 0, 0, 0}));
    if (frame == 1) made = mGL->PassResources().stencilOutput.GetStorage();
  }
  // The stencil output was made once and kept.
  const ResourceRef& output = mGL->PassResources().stencilOutput;
  ASSERT_TRUE(output.IsValid());
  EXPECT_EQ(output.GetStorage(), made);
  EXPECT_STREQ(static_cast<RenderTargetBase*>(output.GetStorage())->Name(), "Fullscreen stencil output");

  // A source without a depth-stencil cannot give one.
  ResourceHandle plainHandle;
  ASSERT_NE(MakeTarget(16, 16, {{8, PixelFormat::RGBA8888}}, &plainHandle), nullptr);
  ke::test::LogCapture log;
  ASSERT_TRUE(Admit(3));
  RecordedFullscreenPass p = Pass(plainHandle, effect, half);
  p.flags = kFullscreenStencil | kFullscreenCopyBack;
  ASSERT_TRUE(mRecorder->FullscreenPass(p));
  // The replay itself still succeeds; the pass that cannot be prepared is reported in the log with
  // its site.
  ASSERT_TRUE(PublishAndReplay());
  EXPECT_TRUE(Logged(log, "publication failed at stencil"));
}

// RGBA32f inputs are filtered on GL: a linear effect over a float source mixes its texels.
TEST_F(FullscreenOutputGLTest, FloatInputsAreFilteredLinearly)
{
  ResourceHandle sourceHandle;
  RenderTargetGL* source = MakeTarget(2, 1, {{8, PixelFormat::RGBA32f}}, &sourceHandle);
  ASSERT_NE(source, nullptr);
  const float texels[8] = {1, 0, 0, 1, 0, 0, 1, 1};
  const TextureRegion all = {0, 2, 0, 1, 0, 1};
  ASSERT_TRUE(mGL->WriteTexture(source->AttachmentTexture(8), all, 0, 1, PixelFormat::RGBA32f, texels, 0));
  const ResourceHandle fs = MakeShader(ShaderType::Fragment, kPointFragment, "point fs");
  const ResourceHandle effect =
      MakePipeline("float effect", mVS, fs, {}, kEffectAttributes, 16, EffectRequest(TextureFiltering::Linear));
  ASSERT_TRUE(effect.IsValid());
  ke::test::LogCapture log;
  ASSERT_TRUE(Admit(1, 2, 1));
  // With the first two words 0, uv no longer matters: both pixels sample at u 0.5, midway between
  // the texel centres 0.25 and 0.75, where nearest filtering would return one texel whole.
  const float between[4] = {0, 0, 0.5f, 0.5f}; // halfway between the two texels
  RecordedFullscreenPass p = Pass(sourceHandle, effect, between);
  p.outputKind = 0;
  p.flags = kFullscreenCopyBack;
  ASSERT_TRUE(mRecorder->FullscreenPass(p));
  ASSERT_TRUE(PublishAndReplay());
  EXPECT_FALSE(Logged(log, "publication failed"));
  EXPECT_EQ(mGL->FrameStats().replayFailures, 0u);
  // Both texels mix in equal parts (through the 8-bit scratch output and back).
  float read[8] = {};
  ASSERT_TRUE(mGL->ReadTexture(source->AttachmentTexture(8), all, 0, 1, PixelFormat::RGBA32f, read, sizeof read));
  // In 8 bits 0.5 becomes 127 or 128 of 255, an error of about 0.002 and well within 0.01.
  for (size_t x = 0; x < 2; ++x) {
    EXPECT_NEAR(read[4 * x + 0], 0.5f, 0.01f) << x;
    EXPECT_NEAR(read[4 * x + 2], 0.5f, 0.01f) << x;
  }
}

} // namespace
} // namespace ke::render::test
