// The render pixel check: its inputs, judges and state machine. The state machine runs
// against the recording fakes with every resource ready, a recording step that always
// succeeds and a scripted readback, so the waits, retries and failures can be counted.
#include "Studio/Render/RenderPixelCheck.h"

#include "Core/File/FileStream.h"
#include "PUI/UIShader.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/PreRender/PostProcessPasses.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Tests/ScriptedPassFixture.h"

#include <cmath>
#include <filesystem>

namespace ke::studio {
namespace {

namespace fs = std::filesystem;

// Images here are 16 pixels wide with four bytes per pixel, stored row by row: pixel (3,2) starts
// at byte (2 * 16 + 3) * 4 = 140. There is no range check, so x and y must stay below 16, and the
// pointer lives only as long as the image.
const uint8_t* Pixel(const std::vector<uint8_t>& image, uint32_t x, uint32_t y) { return &image[(y * 16 + x) * 4]; }
std::vector<uint8_t> Rgba(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

TEST(PixelCheckInputs, CaseInputs)
{
  struct Case {
    uint32_t kind, x, y;
    std::vector<uint8_t> want;
  };
  // The FXAA pair sits on both sides of its edge: (4,4) lies on the black diagonal, (5,4) just
  // right of it is white. The Ssr points straddle the floor boundary, with row 4 the last floor
  // row and row 5 the first wall row.
  const Case cases[] = {
    {kTonemapping, 3, 2, {56, 40, 40, 255}}, {kStencilBlit, 15, 15, {248, 248, 240, 255}},
    {kFxaa, 5, 4, {255, 255, 255, 255}},     {kFxaa, 4, 4, {0, 0, 0, 255}},
    {kDof, 4, 0, {230, 60, 40, 255}},        {kFog, 4, 4, {20, 200, 90, 255}},
    {kSsr, 3, 4, {100, 100, 100, 255}},      {kSsr, 2, 5, {240, 200, 40, 255}},
    {kSsr, 0, 5, {30, 60, 220, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.kind << " " << c.x << "," << c.y);
    const std::vector<uint8_t> image = MakeCaseInput(c.kind);
    // 16 * 16 pixels * 4 bytes. It must be an ASSERT, because Pixel indexes the vector unchecked.
    ASSERT_EQ(image.size(), 1024u);
    EXPECT_EQ(Rgba(Pixel(image, c.x, c.y)), c.want);
  }
  for (uint32_t y = 0; y < 16; ++y) EXPECT_EQ(IsFloorRow(y), y <= 4) << y;
  // A8 takes the R bytes only.
  const std::vector<uint8_t> blur = MakeCaseColorData(kBlur);
  ASSERT_EQ(blur.size(), 256u);
  // With one byte per pixel, index 4 is the red of pixel (4,0); in RGBA data it would be the red
  // of pixel (1,0).
  EXPECT_EQ(blur[4], 230u);
  EXPECT_EQ(MakeCaseColorData(kDof).size(), 1024u);
  // The UI image and the bake cube.
  const std::vector<uint8_t> ui = MakeUiImage();
  ASSERT_EQ(ui.size(), 64u);
  EXPECT_EQ(std::vector<uint8_t>(ui.begin() + 4, ui.begin() + 8), (std::vector<uint8_t>{250, 40, 30, 255}));
  const std::vector<uint8_t> cube = MakeBakeCube();
  // Six faces of 8x8 texels with four bytes each. The row checks below read the first face: row 7
  // starts at byte 7 * 8 * 4 = 224.
  ASSERT_EQ(cube.size(), 6u * 64u * 4u);
  EXPECT_EQ(cube[0], 110u) << "row 0 at half brightness";
  EXPECT_EQ(cube[7 * 8 * 4], 220u) << "row 7 at full";
}

TEST(PixelCheckInputs, DepthWordsAndStencil)
{
  // The depth fills the upper 24 bits and the stencil the low byte, so stencil 0 leaves the word
  // ending in 00. Words grow with distance: 5, 12 and 60 give rising values.
  EXPECT_EQ(PixelCheckDepthWord(5, 0), 0xFB219000u);
  EXPECT_EQ(PixelCheckDepthWord(12, 0), 0xFE1EEA00u);
  EXPECT_EQ(PixelCheckDepthWord(60, 0), 0xFFD44200u);
  const std::vector<uint32_t> outline = MakeCaseDepthWords(kOutline);
  // Pixel (5,5) has the same depth as the distance 12 word above, with the low byte raised to 1.
  EXPECT_EQ(outline[5 * 16 + 5], 0xFE1EEA01u) << "stencil 1 in the central block";
  EXPECT_EQ(outline[4 * 16 + 0], 0xFB219000u) << "checker cell at 5";
  EXPECT_EQ(outline[10 * 16 + 11], 0xFE1EEA00u) << "checker cell at 12, outside the stencil block";
  EXPECT_EQ(MakeCaseDepthWords(kSsr)[15 * 16], 0xFFD44200u) << "a wall row is 60 away";
  const std::vector<uint32_t> source = MakeStencilSourceWords();
  // The source is 32x32, twice the case size each way, so one case pixel covers a 2x2 block. Texel
  // (11,11) halves to pixel (5,5) and (21,21) to (10,10), rounding down.
  ASSERT_EQ(source.size(), 1024u);
  EXPECT_EQ(source[11 * 32 + 11], outline[5 * 16 + 5]);
  EXPECT_EQ(source[21 * 32 + 21], outline[10 * 16 + 10]);
  const std::vector<uint16_t> normals = MakeCaseNormals();
  // Four half floats for each of the 256 pixels. 0x3C00 is 1.0, so the first floor pixel has the
  // normal (0,1,0) and 1 in the fourth component.
  ASSERT_EQ(normals.size(), 1024u);
  EXPECT_EQ(std::vector<uint16_t>(normals.begin(), normals.begin() + 4), (std::vector<uint16_t>{0, 0x3C00, 0, 0x3C00}));
}

TEST(PixelCheckInputs, TheProjectionPairIsInverse)
{
  const TMatrix4<float> p = PixelCheckProjection(), inv = PixelCheckProjectionInverse();
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) {
      float sum = 0;
      // Row r of the projection times column c of the inverse. The pointer arithmetic relies on a
      // row's four floats lying next to each other, starting at x.
      for (int k = 0; k < 4; ++k) sum += (&p.row[r].x)[k] * (&inv.row[k].x)[c];
      EXPECT_NEAR(sum, r == c ? 1.0f : 0.0f, 5e-5f) << r << "," << c;
    }
}

TEST(PixelCheckInputs, TheFogLineIsNeverThereTwice)
{
  const std::string line = "#define KE_ENABLE_FOG\n";
  // The line appears twice, so removing only the first match would fail. With fog on, both copies
  // go and a single one is put at the front.
  const std::string text = "a\n" + line + "b\n" + line + "c\n";
  EXPECT_EQ(MakeFogCompositeText(text, false), "a\nb\nc\n");
  EXPECT_EQ(MakeFogCompositeText(text, true), line + "a\nb\nc\n");
  EXPECT_EQ(MakeFogCompositeText("plain\n", false), "plain\n");
  EXPECT_EQ(MakeFogCompositeText("", true), line);
}

TEST(PixelCheckInputs, SharedUIMeshRefusals)
{
  struct Case {
    const char* what;
    uint64_t id, version;
    size_t vertices;
    std::vector<uint32_t> indices;
    bool made;
  };
  // Each refused case breaks one rule and keeps the rest valid. With 4 vertices the highest legal
  // index is 3, so an index of 4 must be refused.
  const Case cases[] = {
    {"good", 1, 1, 4, {0, 1, 2, 0, 2, 3}, true},  {"id 0", 0, 1, 4, {0, 1, 2}, false},
    {"version 0", 1, 0, 4, {0, 1, 2}, false},     {"no vertices", 1, 1, 0, {0, 1, 2}, false},
    {"no indices", 1, 1, 4, {}, false},            {"not triangles", 1, 1, 4, {0, 1, 2, 3}, false},
    {"index at the count", 1, 1, 4, {0, 1, 4}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ui::UIVertex> vertices(c.vertices);
    // The call empties the vectors it is given, so it gets a copy and the const case table stays
    // intact.
    std::vector<uint32_t> indices = c.indices;
    EXPECT_EQ(MakeSharedUIMesh(c.id, c.version, vertices, indices) != nullptr, c.made);
    EXPECT_TRUE(vertices.empty() && indices.empty()) << "taken over either way";
  }
}

// A picture that passes each formula judge exactly.
std::vector<uint8_t> Expected(uint32_t kind)
{
  const std::vector<uint8_t> in = MakeCaseInput(kind);
  std::vector<uint8_t> out(in.size());
  const double c[4] = {0.2, 0.4, 0.6, 0.25};
  for (size_t i = 0; i < in.size(); ++i) {
    const double s = in[i] / 255.0;
    // Tonemapping keeps alpha and maps colour to 0.1 + 0.8 * s: a byte of 56 becomes 25.5 + 44.8 =
    // 70.3, stored as 70. Screen colour mixes three parts of c with one part of the input: red
    // runs from 38 for an input of 0 to 102 for 255.
    const double e = kind == kTonemapping ? (i % 4 == 3 ? s : 0.1 + 0.8 * s) : 0.75 * c[i % 4] + 0.25 * s;
    out[i] = uint8_t(std::lround(std::clamp(e, 0.0, 1.0) * 255.0));
  }
  return out;
}

// The FXAA input with its diagonal softened to grey 128.
std::vector<uint8_t> SoftEdge()
{
  std::vector<uint8_t> out = MakeCaseInput(kFxaa);
  for (uint32_t i = 0; i < 16; ++i)
    for (uint8_t& b : std::span<uint8_t>(&out[(i * 16 + i) * 4], 3)) b = 128;
  return out;
}

TEST(PixelCheckJudges, EachJudgeAtItsEdge)
{
  for (uint32_t kind : {kTonemapping, kScreenColor}) {
    SCOPED_TRACE(kind);
    std::vector<uint8_t> pixels = Expected(kind);
    EXPECT_FALSE(CheckColorTransform(kind, pixels));
    pixels[(2 * 16 + 3) * 4 + 1] += 2;
    EXPECT_FALSE(CheckColorTransform(kind, pixels)) << "2 is within";
    // Green of pixel (3,2) is now 3 off, one past the tolerance. A second bad pixel at (9,9) shows
    // that the message names the first one in row order but counts both.
    pixels[(2 * 16 + 3) * 4 + 1] += 1;
    pixels[(9 * 16 + 9) * 4] = uint8_t(pixels[(9 * 16 + 9) * 4] + 3);
    const auto message = CheckColorTransform(kind, pixels);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->rfind("pixel (3,2) is (", 0), 0u) << *message;
    EXPECT_NE(message->find("; 2 of 256 pixels differ"), std::string::npos) << *message;
  }
  // FXAA: softened passes; an unsoftened edge, a changed flat area and colour fail.
  EXPECT_FALSE(CheckFxaaEdge(SoftEdge()));
  EXPECT_EQ(*CheckFxaaEdge(MakeCaseInput(kFxaa)), "edge not softened: 0 intermediate pixels along the diagonal");
  std::vector<uint8_t> flat = SoftEdge();
  // Pixel (5,0) is far from the diagonal, where even a change of 5 in one channel is an error.
  flat[(0 * 16 + 5) * 4] = 250;
  EXPECT_EQ(*CheckFxaaEdge(flat), "flat area changed: pixel (5,0) is (250,255,255,255), expected (255,255,255,255)");
  std::vector<uint8_t> tinted = SoftEdge();
  // Pixel (4,3) touches the diagonal, where other values are expected, but its three channels must
  // still be equal.
  tinted[(3 * 16 + 4) * 4 + 2] = 120;
  EXPECT_EQ(*CheckFxaaEdge(tinted), "pixel (4,3) is not grey: (255,255,120)");
  // Reference: exactly the tolerance passes, one more fails.
  const std::vector<uint8_t> reference(1024, 100);
  std::vector<uint8_t> read = reference;
  // Byte 3 is the alpha of pixel (0,0), so this also proves that alpha is compared.
  read[3] = 108;
  EXPECT_FALSE(ComparePixels(read, reference, 8));
  read[3] = 109;
  EXPECT_EQ(*ComparePixels(read, reference, 8),
            "pixel (0,0) is (100,100,100,109), expected (100,100,100,100); 1 of 256 pixels differ from the reference");
}

// Every resource ready at once.
class ReadyStates final : public render::test::ScriptedStates {
public:
  uint32_t GetState(uint64_t) const override { return 2; }
};

// Records every case at once; the readback is what the test scripts.
class ScriptedCheck final : public RenderPixelCheck {
public:
  using RenderPixelCheck::RenderPixelCheck;
  // Must be set before a frame polls a requested readback: calling an empty std::function throws.
  std::function<bool(uint32_t, render::ReadbackResult&)> deliver; // false: still pending
  // Answered for a readback that has not been delivered; 0 means the backend no longer knows the
  // id.
  uint8_t knownState = 1;
  // Counts delivered readbacks only, not the polls that found one pending.
  uint32_t readbacks = 0;

protected:
  bool RenderEffect(render::PreRender&) override { return true; }
  uint64_t RequestReadback(render::BackendBase&, const render::ResourceHandle& texture) override
  {
    // One fixed id is enough, since TakeReadback accepts no other. An invalid texture gets 0, so
    // its readback can never be delivered.
    return texture.IsValid() ? 7 : 0;
  }
  bool TakeReadback(render::BackendBase&, uint64_t id, render::ReadbackResult& out) override
  {
    if (id != 7 || !deliver(GetCaseIndex(), out)) return false;
    ++readbacks;
    return true;
  }
  uint8_t GetReadbackState(render::BackendBase&, uint64_t) override { return knownState; }
};

class PixelCheckRun : public render::test::ResourceAssetTest {
protected:
  void SetUp() override
  {
    ResourceAssetTest::SetUp();
    gpu.mTable = std::make_shared<ReadyStates>();
    // PreRender is shared by the whole process, so its recorder is reset and its old connection
    // dropped before it is bound to this test's gpu.
    render::PreRender& pre = render::PreRender::Get();
    pre.GetRecorder().Reset();
    pre.Disconnect();
    pre.Connect(&gpu, &gpu, 12, true);
    ASSERT_TRUE(render::test::BeginTestFrame(pre.GetRecorder(), gpu));
  }
  void TearDown() override
  {
    render::PreRender& pre = render::PreRender::Get();
    pre.GetRecorder().Reset();
    pre.Disconnect();
    // The gpu dies with this fixture, so the shared PreRender must be pointed back at the base
    // fixture's backend before that happens.
    pre.ConnectBackend(*mBackend);
    ResourceAssetTest::TearDown();
  }
  // One frame: the pre-render hook, then the readback hook.
  void Frame(RenderPixelCheck& check)
  {
    check.RunCase(render::PreRender::Get());
    check.PollReadback(*mBackend);
  }
  size_t Logged(const std::string& text) const
  {
    size_t n = 0;
    // Compares whole texts, so a message with a different retry count or path does not count.
    for (const std::string& t : mLog.Texts()) n += t == text;
    return n;
  }
  RenderPixelCheck::Settings Settings()
  {
    RenderPixelCheck::Settings s;
    s.appDataFolder = mRoot + "appdata";
    s.exitWhenDone = true;
    // Only stores the reason, so the tests can see whether and why an exit was requested. The
    // lambdas hold this, so a check must not outlive the fixture.
    s.requestExit = [this](const std::string& reason) { exitReason = reason; };
    s.now = [this] { return now; };
    return s;
  }
  static bool Good(uint32_t index, render::ReadbackResult& out)
  {
    out.width = out.height = 16;
    // Cases judged by formula get a picture that passes. The others get a constant one, which
    // matches a reference only after a capture run has written it.
    out.data = index == kFxaa ? SoftEdge() : index <= kScreenColor ? Expected(index) : std::vector<uint8_t>(1024, 9);
    return true;
  }

  render::test::ScriptedGpu gpu;
  std::string exitReason;
  // Time moves only when a test changes it, so no readback times out by accident, however slow the
  // machine is.
  double now = 100.0;
};

TEST_F(PixelCheckRun, FailuresEndTheirCaseAndTheRunGoesOn)
{
  ScriptedCheck check(Settings());
  check.deliver = [&](uint32_t index, render::ReadbackResult& out) {
    if (index == kBlur) { // a readback that failed in the backend: no pixel bytes
      out.width = out.height = 16;
      out.state = 3;
      return true;
    }
    if (index == kSsao || index == kFog) return false; // pending
    return Good(index, out);
  };
  // The formula cases pass on their first readback; each takes four frames (create, wait,
  // record with the request, the readback).
  for (int i = 0; i < 12; ++i) Frame(check);
  // 12 frames at four per case finish three cases, which leaves the fourth one current.
  EXPECT_EQ(check.GetCaseIndex(), uint32_t(kDof));
  EXPECT_EQ(check.GetFailedCases(), 0u);
  EXPECT_EQ(Logged("RenderPixelCheck: Fxaa PASSED (0 retries)"), 1u);
  // No reference file: failed only after 241 readbacks.
  check.readbacks = 0;
  while (check.GetCaseIndex() == kDof) Frame(check);
  // The first readback plus 240 retries.
  EXPECT_EQ(check.readbacks, 241u);
  EXPECT_EQ(Logged("RenderPixelCheck: Dof FAILED: missing reference " + check.ReferencePath("Dof") +
                   " (record it with --render-pixel-check-capture)"),
            1u);
  // The wrong size fails at once.
  check.readbacks = 0;
  while (check.GetCaseIndex() == kBlur) Frame(check);
  // A wrong size is not retried, unlike a missing reference.
  EXPECT_EQ(check.readbacks, 1u);
  EXPECT_EQ(Logged("RenderPixelCheck: Blur FAILED: readback is 16x16 with 0 bytes"), 1u);
  // Pending past 5 seconds: timed out; then an id the backend no longer knows.
  for (int i = 0; i < 20 && check.GetState() != RenderPixelCheck::kWaitReadback; ++i) Frame(check);
  ASSERT_EQ(check.GetState(), RenderPixelCheck::kWaitReadback);
  now += 5.0;
  Frame(check);
  EXPECT_EQ(check.GetCaseIndex(), uint32_t(kSsao)) << "exactly 5 s is not yet late";
  now += 0.01;
  Frame(check);
  EXPECT_EQ(Logged("RenderPixelCheck: Ssao FAILED: readback timed out"), 1u);
  // The clock stands still from here, so only the unknown id can end the pending Fog case and this
  // loop.
  check.knownState = 0;
  while (check.GetCaseIndex() == kFog) Frame(check);
  EXPECT_EQ(Logged("RenderPixelCheck: Fog FAILED: readback failed"), 1u);
  check.knownState = 1;
  EXPECT_TRUE(exitReason.empty());
  while (!check.IsFinished()) Frame(check);
  // The four above and the seven image cases after them, which have no reference either.
  EXPECT_EQ(check.GetFailedCases(), 11u);
  EXPECT_EQ(Logged("RenderPixelCheck: FAILED (11 of 14 cases)"), 1u);
  EXPECT_EQ(exitReason, "render pixel check failed");
  // Finished: the hooks do nothing more.
  const uint32_t failed = check.GetFailedCases();
  Frame(check);
  EXPECT_EQ(check.GetFailedCases(), failed);
}

TEST_F(PixelCheckRun, CaptureWritesEveryReferenceAndThenTheyPass)
{
  RenderPixelCheck::Settings capture = Settings();
  capture.capture = true;
  ScriptedCheck first(capture);
  first.deliver = Good;
  while (!first.IsFinished()) Frame(first);
  EXPECT_EQ(first.GetFailedCases(), 0u);
  EXPECT_EQ(exitReason, "render pixel check passed");
  EXPECT_EQ(Logged("RenderPixelCheck: Outline reference written to " + first.ReferencePath("Outline")), 2u)
    << "StencilBlit writes the Outline file again";
  EXPECT_FALSE(fs::exists(first.ReferencePath("StencilBlit")));

  // Clears the capture run's messages, so the counts below belong to the second run alone.
  mLog.Reset();
  ScriptedCheck second(Settings());
  second.deliver = Good;
  while (!second.IsFinished()) Frame(second);
  EXPECT_EQ(Logged("RenderPixelCheck: PASSED (all 14 cases)"), 1u);
  EXPECT_EQ(Logged("RenderPixelCheck: Ssr PASSED (0 retries)"), 1u);

  // A reference of another size counts as missing.
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(FileStream::ReadBinaryFile(FilePath(second.ReferencePath("Ssr")), bytes));
  // One extra byte is enough to make the size wrong, though the pixels before it still match.
  bytes.push_back(0);
  ASSERT_TRUE(FileStream::WriteFile(FilePath(second.ReferencePath("Ssr")), ByteRange(bytes.data(), bytes.size())));
  EXPECT_NE(second.CheckGolden("Ssr", std::vector<uint8_t>(1024, 9), 3)->find("missing reference"), std::string::npos);
}

TEST_F(PixelCheckRun, ARefusedTextureEndsTheCaseAtOnce)
{
  gpu.refuseTextures = true;
  ScriptedCheck check(Settings());
  check.deliver = Good;
  Frame(check);
  EXPECT_EQ(Logged("RenderPixelCheck: Tonemapping FAILED: texture creation rejected"), 1u);
  // A single frame both fails the case and moves on, leaving the next case ready to create its
  // resources.
  EXPECT_EQ(check.GetCaseIndex(), 1u);
  EXPECT_EQ(check.GetState(), RenderPixelCheck::kCreateResources);
}

} // namespace
} // namespace ke::studio
