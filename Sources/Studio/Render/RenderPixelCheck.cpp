/*
 * Runs a fixed table of small render cases one after another and checks the pixels each leaves in
 * its colour texture. RunCase drives the states that need the pre-render: creating resources,
 * waiting for them and drawing the effect. PollReadback drives those that need the backend:
 * requesting the pixels, then taking and judging them. The two hand over through mState, so both
 * must be called repeatedly until it reaches kFinished. Each case ends in NextCase, which logs the
 * verdict, releases the resources and moves on. The free functions build deterministic inputs and
 * compute or load the expected result.
 */
#include "RenderPixelCheck.h"

#include "PostprocessEffect.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "PUI/UIMeshObject.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Render/PreRender/RenderEnums.h"

#include <fmt/format.h>

#include <cmath>
#include <filesystem>

namespace ke::studio {

namespace {

using render::RTAttachmentFlags;

constexpr uint32_t kTransferSrc = 1, kTransferDst = 2, kSampled = 4, kColorAttachment = 16, kDepthAttachment = 32;
// Colour textures carry the transfer-source bit, while kDepthUsage leaves it out; the stencil
// source texture in CreateResources adds that bit itself.
constexpr uint32_t kColorUsage = kTransferSrc | kTransferDst | kSampled | kColorAttachment;
constexpr uint32_t kDepthUsage = kTransferDst | kSampled | kDepthAttachment;

// Fourteen rows, run in this order.
constexpr PixelCheckCase kCases[kPixelCheckCaseCount] = {
  {"Tonemapping", 0, 0, PixelFormat::RGBA8888, 0, 0, nullptr, 3},
  {"ScreenColor", 1, 0, PixelFormat::RGBA8888, 0, 0, nullptr, 3},
  {"Fxaa", 2, 0, PixelFormat::RGBA8888, 0, 0, nullptr, 3},
  {"Dof", 3, 1, PixelFormat::RGBA8888, 0, 0, nullptr, 3},
  {"Blur", 4, 0, PixelFormat::A8, 0, 0, nullptr, 3},
  {"Ssao", 5, 1, PixelFormat::RGBA8888, 1, 0, nullptr, 8},
  {"Fog", 6, 1, PixelFormat::RGBA8888, 1, 0, nullptr, 3},
  {"Ssr", 7, 1, PixelFormat::RGBA8888, 1, 1, nullptr, 3},
  {"Outline", 8, 1, PixelFormat::RGBA8888, 1, 0, nullptr, 3},
  {"UiWindow", 9, 0, PixelFormat::RGBA8888, 0, 0, nullptr, 3},
  {"Brdf", 10, 0, PixelFormat::RGBA8888, 0, 0, nullptr, 3},
  {"Irradiance", 11, 0, PixelFormat::RGBA8888, 0, 0, nullptr, 3},
  {"Prefilter", 12, 0, PixelFormat::RGBA8888, 0, 0, nullptr, 3},
  {"StencilBlit", 13, 1, PixelFormat::RGBA8888, 0, 0, "Outline", 3},
};

// MakeFogCompositeText searches for this text including the newline, so the match must be exact,
// spacing and line end included.
constexpr std::string_view kFogLine = "#define KE_ENABLE_FOG\n";

uint8_t ToByte(double v)
{
  // Clamps first, since a value outside 0 to 1 would wrap in the byte cast. Rounding is to
  // nearest: 0.5 becomes 127.5 and so 128.
  v = v < 0.0 ? 0.0 : (v > 1.0 ? 1.0 : v);
  return uint8_t(std::lround(v * 255.0));
}

std::string PixelText(uint32_t x, uint32_t y, const uint8_t* read, const uint8_t* expected)
{
  return fmt::format("pixel ({},{}) is ({},{},{},{}), expected ({},{},{},{})", x, y, read[0], read[1], read[2],
                     read[3], expected[0], expected[1], expected[2], expected[3]);
}

// The first differing pixel and the count; a pixel differs when a channel is off by more
// than the tolerance (the fourth channel only when `alpha`).
std::optional<std::string> Compare(std::span<const uint8_t> pixels, std::span<const uint8_t> expected,
                                   uint32_t tolerance, const char* suffix)
{
  std::string first;
  uint32_t differing = 0;
  for (uint32_t y = 0; y < kPixelCheckSize; ++y)
    for (uint32_t x = 0; x < kPixelCheckSize; ++x) {
      // Rows are tightly packed at four bytes a pixel, so both spans must hold the full image; no
      // size is checked here.
      const size_t at = (size_t(y) * kPixelCheckSize + x) * 4;
      bool differs = false;
      // All four channels count, alpha included. With tolerance 3, a difference of 3 passes and 4
      // marks the pixel.
      for (int c = 0; c < 4; ++c)
        differs = differs || uint32_t(std::abs(int(pixels[at + c]) - int(expected[at + c]))) > tolerance;
      if (!differs) continue;
      // Only the first differing pixel is spelled out, in row order; the later ones just raise the
      // count in the message.
      if (differing++ == 0) first = PixelText(x, y, &pixels[at], &expected[at]);
    }
  if (differing == 0) return std::nullopt;
  return first + fmt::format("; {} of {} pixels differ{}", differing, kPixelCheckSize * kPixelCheckSize, suffix);
}

// Yields 0 for a handle without an owner or no longer valid, which WaitTargets treats as a failed
// creation. There, 1 means still pending and 2 means ready.
uint32_t State(const render::ResourceHandle& handle)
{
  const render::ResourceHandleTable* owner = handle.GetOwner();
  return owner && handle.IsValid() ? owner->GetState(handle.GetId()) : 0;
}

render::TextureDescription Texture2D(const char* name, PixelFormat format, uint32_t size, uint32_t usage)
{
  render::TextureDescription d;
  d.name = name;
  d.type = render::TextureType::Texture2D;
  d.format = format;
  d.usageFlags = usage;
  d.width = d.height = size;
  d.depth = d.layers = d.levelCount = 1;
  return d;
}

// The span borrows the vector's storage, so the vector must live until the call using the bytes
// returns. An empty vector gives an empty span.
template <typename T>
std::span<const uint8_t> Bytes(const std::vector<T>& v)
{
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(T)};
}

} // namespace

// The kind is used directly as the row index, so each row of kCases must stand at the position
// equal to its kind. A kind past the end falls back to the first row.
const PixelCheckCase& GetPixelCheckCase(uint32_t kind) { return kCases[kind < kPixelCheckCaseCount ? kind : 0]; }

// --- inputs

bool IsFloorRow(uint32_t y)
{
  // Maps the row centre to -1..1 over 16 rows and intersects it with a floor whose distance is 20
  // / -v. Row 4 has v = -0.4375 and distance 45.7, so it is floor; row 5 has v = -0.3125 and
  // distance 64, beyond the limit of 60. Rows 0 to 4 are therefore floor.
  const float v = (float(y) + 0.5f) * 0.125f - 1.0f;
  return v < 0.0f && 20.0f / -v < 60.0f;
}

// Builds the RGBA image a case starts from. The judges call it again to derive their expected
// values, so any change here shifts both the rendered input and the expectation.
std::vector<uint8_t> MakeCaseInput(uint32_t kind)
{
  std::vector<uint8_t> out(kPixelCheckBytes);
  for (uint32_t y = 0; y < kPixelCheckSize; ++y)
    for (uint32_t x = 0; x < kPixelCheckSize; ++x) {
      uint8_t* p = &out[(y * kPixelCheckSize + x) * 4];
      auto set = [p](uint32_t r, uint32_t g, uint32_t b, uint32_t a) {
        p[0] = uint8_t(r), p[1] = uint8_t(g), p[2] = uint8_t(b), p[3] = uint8_t(a);
      };
      switch (kind) {
      case kFxaa:
        // A hard black and white step along the diagonal, with the diagonal itself black.
        // CheckFxaaEdge relies on this shape.
        x > y ? set(255, 255, 255, 255) : set(0, 0, 0, 255);
        break;
      case kDof:
      case kBlur:
      case kSsao:
      case kFog:
        ((x >> 2) + (y >> 2)) & 1 ? set(230, 60, 40, 255) : set(20, 200, 90, 255);
        break;
      case kSsr:
        // The floor is plain grey and the wall above it a checker of 2x2 blocks, split by the same
        // IsFloorRow test that shapes the depth and the normals, so the three inputs agree.
        if (IsFloorRow(y)) set(100, 100, 100, 255);
        else ((x >> 1) + (y >> 1)) & 1 ? set(240, 200, 40, 255) : set(30, 60, 220, 255);
        break;
      default:
        set(16 * x + 8, 16 * y + 8, 8 * (x + y), 255);
      }
    }
  return out;
}

std::vector<uint8_t> MakeCaseColorData(uint32_t kind)
{
  std::vector<uint8_t> rgba = MakeCaseInput(kind);
  // A single-channel case keeps only the red byte of each pixel, so the upload shrinks to a
  // quarter and matches the A8 format.
  if (GetPixelCheckCase(kind).colorFormat != PixelFormat::A8) return rgba;
  std::vector<uint8_t> r(kPixelCheckSize * kPixelCheckSize);
  for (size_t i = 0; i < r.size(); ++i) r[i] = rgba[i * 4];
  return r;
}

// Packs a view distance into a depth-stencil word, with 24 bits of depth above 8 bits of stencil.
// The constants fit a near plane of 0.1 and a far plane of 100, as in PixelCheckProjection: d =
// 0.1 maps to about 0, d = 5 to about 0.981 and d = 100 to about 1 before scaling. Keep d within
// that range, because the value is not clamped before the integer cast.
uint32_t PixelCheckDepthWord(double d, uint32_t stencil)
{
  const double depth = ((1.002002002002002 - 20.0 / (99.9 * d)) + 1.0) * 0.5 * 16777215.0;
  return (uint32_t(depth) << 8) | (stencil & 0xFF);
}

std::vector<uint32_t> MakeCaseDepthWords(uint32_t kind)
{
  std::vector<uint32_t> out(kPixelCheckSize * kPixelCheckSize);
  for (uint32_t y = 0; y < kPixelCheckSize; ++y)
    for (uint32_t x = 0; x < kPixelCheckSize; ++x) {
      double d;
      if (kind == kSsr) {
        // The same row formula as in IsFloorRow, so the floor's depth follows its slope: 21.3 at
        // row 0, 45.7 at row 4. The other rows are a flat wall at 60.
        const float v = (float(y) + 0.5f) * 0.125f - 1.0f;
        d = IsFloorRow(y) ? double(20.0f / -v) : 60.0;
      } else {
        // Uses the 4x4 blocks of the colour checker, so depth edges fall on colour edges: odd
        // blocks at distance 5, even ones at 12.
        d = ((x >> 2) + (y >> 2)) & 1 ? 5.0 : 12.0;
      }
      // Only the outline case marks stencil 1, on the 6x6 square from 5 to 10 in both directions.
      const uint32_t stencil = kind == kOutline && x >= 5 && x <= 10 && y >= 5 && y <= 10 ? 1 : 0;
      out[y * kPixelCheckSize + x] = PixelCheckDepthWord(d, stencil);
    }
  return out;
}

std::vector<uint16_t> MakeCaseNormals()
{
  constexpr uint16_t kOne = 0x3C00; // 1.0 as a half float
  std::vector<uint16_t> out;
  for (uint32_t y = 0; y < kPixelCheckSize; ++y)
    for (uint32_t x = 0; x < kPixelCheckSize; ++x) {
      const bool floor = IsFloorRow(y);
      // Four half floats a pixel, in the RGBA16f layout: floor rows hold (0, 1, 0, 1), facing up,
      // and the others (0, 0, 1, 0), facing the viewer.
      const uint16_t g = floor ? kOne : 0, b = floor ? 0 : kOne, a = floor ? kOne : 0;
      for (uint16_t h : {uint16_t(0), g, b, a}) out.push_back(h);
    }
  return out;
}

// Repeats each outline word in a 2x2 block, so taking every second pixel gives the outline case's
// depth and stencil again. The marked square from 5 to 10 becomes 10 to 21. This is what lets the
// stencil blit case share the Outline reference.
std::vector<uint32_t> MakeStencilSourceWords()
{
  const std::vector<uint32_t> small = MakeCaseDepthWords(kOutline);
  std::vector<uint32_t> out(32 * 32);
  for (uint32_t y = 0; y < 32; ++y)
    for (uint32_t x = 0; x < 32; ++x) out[y * 32 + x] = small[(y / 2) * kPixelCheckSize + x / 2];
  return out;
}

// A 4x4 checker of opaque and partly transparent pixels (alpha 255 and 160), so the image
// exercises blending as well as sampling.
std::vector<uint8_t> MakeUiImage()
{
  std::vector<uint8_t> out;
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 4; ++x)
      for (uint8_t b : (x + y) & 1 ? std::array<uint8_t, 4>{250, 40, 30, 255}
                                   : std::array<uint8_t, 4>{10, 40, 240, 160})
        out.push_back(b);
  return out;
}

std::vector<uint8_t> MakeBakeCube()
{
  constexpr uint8_t kBase[6][3] = {{220, 160, 40}, {40, 200, 70}, {230, 230, 240},
                                   {140, 30, 40},  {60, 90, 220}, {200, 160, 40}};
  std::vector<uint8_t> out;
  for (const auto& base : kBase)
    for (uint32_t y = 0; y < 8; ++y) {
      // Each face darkens towards its first row: k runs from 0.5 at y = 0 to 1 at y = 7. The first
      // face therefore starts at (110, 80, 20) and ends at (220, 160, 40). Faces follow one
      // another without padding, 1536 bytes in all.
      const float k = 0.5f + 0.5f * float(y) / 7.0f;
      for (uint32_t x = 0; x < 8; ++x) {
        for (uint8_t c : base) out.push_back(uint8_t(float(c) * k));
        out.push_back(255);
      }
    }
  return out;
}

TMatrix4<float> PixelCheckProjection()
{
  // Column by column: (1,0,0,0), (0,1,0,0), (0,0,-1.002,-1), (0,0,-0.2002,0); rows are
  // the columns of the row-vector convention.
  return TMatrix4<float>(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1.002f, -1, 0, 0, -0.2002f, 0);
}

// Written out by hand to undo PixelCheckProjection: 4.995 is 1 / 0.2002 and 5.005 is 1.002 /
// 0.2002. Change both matrices together, along with the constants in PixelCheckDepthWord.
TMatrix4<float> PixelCheckProjectionInverse()
{
  return TMatrix4<float>(1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, -4.995f, 0, 0, -1, 5.005f);
}

// Removes each fog line found in the fragment text, then puts a single one at the front if fog is
// wanted. A text holding the line twice comes out with one for fog and none without, whatever it
// held before.
std::string MakeFogCompositeText(std::string_view fragment, bool fog)
{
  std::string out;
  out.reserve(fragment.size() + kFogLine.size());
  for (size_t at = 0;;) {
    const size_t hit = fragment.find(kFogLine, at);
    // Copies the stretch before the hit, or the whole rest when there is none. If the text ends
    // with the fog line, at equals its size, for which substr returns an empty view and does not
    // throw.
    out.append(fragment.substr(at, hit == std::string_view::npos ? std::string_view::npos : hit - at));
    if (hit == std::string_view::npos) break;
    at = hit + kFogLine.size();
  }
  if (fog) out.insert(0, kFogLine);
  return out;
}

std::shared_ptr<const render::UiWindowMesh> MakeSharedUIMesh(uint64_t meshId, uint64_t version,
                                                             std::vector<ui::UIVertex>& vertices,
                                                             std::vector<uint32_t>& indices)
{
  // Takes the buffers over without copying. A moved-from vector has unspecified contents, so the
  // clear calls are what guarantee that the caller gets both back empty.
  std::vector<ui::UIVertex> v = std::move(vertices);
  std::vector<uint32_t> i = std::move(indices);
  vertices.clear();
  indices.clear();
  return ui::UIMeshSnapshot::Make(meshId, version, std::move(v), std::move(i));
}

std::string GetUIShaderText(render::PreRender& preRender, size_t index)
{
  // The shared pointer keeps the set alive while the text is copied out. A missing set or an index
  // past its end gives an empty string.
  const std::shared_ptr<const render::ShaderSourceSet> set = preRender.GetBuiltinShaderSources();
  if (!set || index >= set->texts.size()) return {};
  return set->texts[index];
}

// --- judges

std::optional<std::string> CheckColorTransform(uint32_t kind, std::span<const uint8_t> pixels)
{
  const std::vector<uint8_t> input = MakeCaseInput(kind);
  std::vector<uint8_t> expected(kPixelCheckBytes);
  // The screen colour's fourth value enters its own channel as well: input alpha 255 gives 0.75 *
  // 0.25 + 0.25 = 0.4375, byte 112.
  constexpr double kScreen[4] = {0.2, 0.4, 0.6, 0.25};
  for (size_t i = 0; i < expected.size(); ++i) {
    const uint32_t channel = uint32_t(i % 4);
    const double s = input[i] / 255.0;
    // Tone mapping squeezes the colour channels into 0.1 to 0.9 and leaves alpha alone: input 8
    // becomes 0.1251, byte 32.
    if (kind == kTonemapping) expected[i] = channel == 3 ? input[i] : ToByte(0.1 + 0.8 * s);
    else expected[i] = ToByte(0.75 * kScreen[channel] + 0.25 * s);
  }
  return Compare(pixels, expected, 2, "");
}

// Tests properties of the result instead of exact values: areas away from the edge stay as they
// were, the image stays grey, and enough pixels near the diagonal take values between black and
// white.
std::optional<std::string> CheckFxaaEdge(std::span<const uint8_t> pixels)
{
  const std::vector<uint8_t> input = MakeCaseInput(kFxaa);
  uint32_t intermediate = 0;
  for (uint32_t y = 0; y < kPixelCheckSize; ++y)
    for (uint32_t x = 0; x < kPixelCheckSize; ++x) {
      const size_t at = (size_t(y) * kPixelCheckSize + x) * 4;
      const uint8_t* p = &pixels[at];
      const uint32_t d = x > y ? x - y : y - x;
      // Three or more pixels off the diagonal the input is flat, so only a rounding difference of
      // up to 2 is allowed. Pixels at distance 2 are free to change.
      if (d >= 3)
        for (int c = 0; c < 3; ++c)
          if (std::abs(int(p[c]) - int(input[at + c])) > 2)
            return "flat area changed: " + PixelText(x, y, p, &input[at]);
      if (p[0] != p[1] || p[1] != p[2])
        return fmt::format("pixel ({},{}) is not grey: ({},{},{})", x, y, p[0], p[1], p[2]);
      // The range 9 to 246 keeps nearly black and nearly white pixels from counting as softened.
      // At least 8 such pixels must lie on the diagonal or right beside it.
      if (d <= 1 && p[0] >= 9 && p[0] <= 246) ++intermediate;
    }
  if (intermediate >= 8) return std::nullopt;
  return fmt::format("edge not softened: {} intermediate pixels along the diagonal", intermediate);
}

std::optional<std::string> ComparePixels(std::span<const uint8_t> pixels, std::span<const uint8_t> reference,
                                         uint32_t tolerance)
{
  return Compare(pixels, reference, tolerance, " from the reference");
}

// --- the check

RenderPixelCheck::RenderPixelCheck() = default;

RenderPixelCheck::RenderPixelCheck(Settings settings) : mSettings(std::move(settings)) {}

RenderPixelCheck::~RenderPixelCheck() = default;

// The clock can be supplied through the settings; otherwise application time is used. The readback
// timeout subtracts two of these values, so they must be in seconds.
double RenderPixelCheck::Now() const { return mSettings.now ? mSettings.now() : GetAppTime(); }

std::string RenderPixelCheck::ReferencePath(const std::string& name) const
{
  return FilePath(mSettings.appDataFolder).Join(fmt::format("Tests/PixelCheck/{}.rgba", name)).ToString();
}

std::optional<std::string> RenderPixelCheck::CheckGolden(const std::string& name, std::span<const uint8_t> pixels,
                                                         uint32_t tolerance)
{
  const std::string path = ReferencePath(name);
  // In capture mode the pixels become the reference and nothing is compared, so the case passes
  // unless the write fails.
  if (mSettings.capture) {
    std::error_code ec;
    // The error code form keeps a failure from throwing; a folder that could not be made shows up
    // as a failed write on the next line.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!FileStream::WriteFile(FilePath(path), ByteRange(pixels.data(), pixels.size()))) return "cannot write " + path;
    KE_LOG_INFO("RenderPixelCheck: {} reference written to {}", name, path);
    return std::nullopt;
  }
  std::vector<uint8_t> reference;
  // A file of any other size is no reference of this check.
  if (!FileStream::ReadBinaryFile(FilePath(path), reference) || reference.size() != pixels.size())
    return "missing reference " + path + " (record it with --render-pixel-check-capture)";
  return ComparePixels(pixels, reference, tolerance);
}

// Does nothing in the readback states or once finished, so it can be called every frame.
void RenderPixelCheck::RunCase(render::PreRender& preRender)
{
  switch (GetState()) {
  case kCreateResources: CreateResources(preRender); break;
  case kWaitTargets: WaitTargets(); break;
  case kRenderEffect:
    // A false result leaves the state alone, so the effect is tried again on the next call until
    // the attempts run out.
    if (RenderEffect(preRender)) mState = kRequestReadback;
    else if (++mAttempts > kPixelCheckAttempts) NextCase(false, "effect never rendered");
    break;
  default: break;
  }
}

// Creates what the current row asks for. Every rejected creation goes through NextCase, which also
// releases what was already made for the case.
void RenderPixelCheck::CreateResources(render::PreRender& pre)
{
  const PixelCheckCase& c = kCases[mCaseIndex];
  const std::vector<uint8_t> colour = MakeCaseColorData(c.kind);
  mColorTexture = pre.CreateTexture(
    Texture2D("Pixel check color", c.colorFormat, kPixelCheckSize, kColorUsage),
    c.colorFormat, colour, false, "Pixel check color");
  if (!mColorTexture.IsValid()) return NextCase(false, "texture creation rejected");
  // Attachment handles go in the order of their bits: depth (4), Color0 (8), Color1 (16).
  std::vector<render::ResourceHandle> attachments;
  uint64_t mask = uint64_t(RTAttachmentFlags::Color0);
  if (c.needsDepth) {
    std::vector<uint32_t> words;
    // A row without depth data leaves words empty, so the texture is created from an empty span.
    if (c.depthHasData) words = MakeCaseDepthWords(c.kind);
    mDepthTexture = pre.CreateTexture(
      Texture2D("Pixel check depth", PixelFormat::Depth24Stencil8, kPixelCheckSize, kDepthUsage),
      PixelFormat::Depth24Stencil8, Bytes(words), false, "Pixel check depth");
    if (!mDepthTexture.IsValid()) return NextCase(false, "depth texture creation rejected");
    attachments.push_back(mDepthTexture);
    // The mask must gain a bit for each handle pushed, since the two together describe the target.
    mask |= uint64_t(RTAttachmentFlags::DepthAndStencil);
  }
  attachments.push_back(mColorTexture);
  if (c.needsNormals) {
    const std::vector<uint16_t> normals = MakeCaseNormals();
    mNormalTexture = pre.CreateTexture(
      Texture2D("Pixel check normals", PixelFormat::RGBA16f, kPixelCheckSize, kColorUsage),
      PixelFormat::RGBA16f, Bytes(normals), false, "Pixel check normals");
    if (!mNormalTexture.IsValid()) return NextCase(false, "normal texture creation rejected");
    attachments.push_back(mNormalTexture);
    mask |= uint64_t(RTAttachmentFlags::Color1);
  }
  render::RenderTargetSize size;
  size.width = size.height = kPixelCheckSize;
  size.attachmentMask = mask;
  mTarget = pre.CreateRenderTargetFromAttachments(size, attachments, "Pixel check target");
  if (!mTarget.handle.IsValid()) return NextCase(false, "target creation rejected");
  // The source has its own depth-stencil target view of 32x32, twice the size of the case's
  // target.
  if (c.kind == kStencilBlit) {
    const std::vector<uint32_t> words = MakeStencilSourceWords();
    mStencilSourceTexture = pre.CreateTexture(
      Texture2D("Pixel check stencil source", PixelFormat::Depth24Stencil8, 32,
                kTransferSrc | kTransferDst | kSampled | kDepthAttachment),
      PixelFormat::Depth24Stencil8, Bytes(words), false, "Pixel check stencil source");
    if (!mStencilSourceTexture.IsValid()) return NextCase(false, "stencil source creation rejected");
    render::RenderTargetSize view;
    view.width = view.height = 32;
    view.attachmentMask = uint64_t(RTAttachmentFlags::DepthAndStencil);
    mStencilSourceView =
      pre.CreateRenderTargetFromAttachments(view, {mStencilSourceTexture}, "Pixel check stencil source view");
    if (!mStencilSourceView.handle.IsValid()) return NextCase(false, "stencil source view creation rejected");
  }
  mState = kWaitTargets;
}

void RenderPixelCheck::WaitTargets()
{
  // Starts from the colour texture; any optional texture that exists and is not ready then
  // replaces that value, so one pending texture holds back the whole case.
  uint32_t texture = State(mColorTexture);
  for (const render::ResourceHandle* h : {&mDepthTexture, &mNormalTexture, &mStencilSourceTexture})
    if (h->IsValid() && State(*h) != 2) texture = State(*h);
  uint32_t target = State(mTarget.handle);
  if (mStencilSourceView.handle.IsValid() && target == 2) target = State(mStencilSourceView.handle);
  if (texture == 2 && target == 2) {
    mState = kRenderEffect;
    return;
  }
  // Still pending: each call uses up an attempt. Any other state is a failure and ends the case at
  // once.
  if ((texture == 1 || texture == 2) && (target == 1 || target == 2)) {
    if (++mAttempts > kPixelCheckAttempts) NextCase(false, "target never became ready");
    return;
  }
  NextCase(false, "target creation failed");
}

// Requests the pixels on one call and looks for them on later ones, so it never blocks waiting for
// the GPU.
void RenderPixelCheck::PollReadback(render::BackendBase& backend)
{
  const uint32_t state = GetState();
  if (state == kRequestReadback) {
    const uint64_t id = RequestReadback(backend, mColorTexture);
    // An id of 0 means the request was refused, which is why mReadbackId uses 0 for none.
    if (id == 0) return NextCase(false, "readback request rejected");
    mReadbackId = id;
    mReadbackRequestTime = Now();
    mState = kWaitReadback;
    return;
  }
  if (state != kWaitReadback) return;
  render::ReadbackResult result;
  // The result is tried before the state and the clock, so one that has arrived is judged even
  // when the five seconds are already over.
  if (TakeReadback(backend, mReadbackId, result)) {
    mReadbackId = 0;
    // Judging indexes the bytes without further checks, so an unexpected size has to end the case
    // here.
    if (result.width != kPixelCheckSize || result.height != kPixelCheckSize || result.data.size() != kPixelCheckBytes)
      return NextCase(false,
                      fmt::format("readback is {}x{} with {} bytes", result.width, result.height, result.data.size()));
    Judge(result.data);
    return;
  }
  if (GetReadbackState(backend, mReadbackId) == 0) return NextCase(false, "readback failed");
  if (Now() - mReadbackRequestTime > 5.0) NextCase(false, "readback timed out");
}

// Picks the check by kind: the first two are computed, the edge case is tested by its properties,
// and the rest go against a reference file.
void RenderPixelCheck::Judge(std::span<const uint8_t> pixels)
{
  const PixelCheckCase& c = kCases[mCaseIndex];
  std::optional<std::string> failure;
  if (c.kind <= kScreenColor) failure = CheckColorTransform(c.kind, pixels);
  else if (c.kind == kFxaa) failure = CheckFxaaEdge(pixels);
  else failure = CheckGolden(c.referenceName ? c.referenceName : c.name, pixels, c.tolerance);
  if (!failure) return NextCase(true, {});
  // A mismatch draws the effect again with the same resources before it counts as a failure. The
  // message logged is that of the last try.
  if (++mAttempts > kPixelCheckAttempts) return NextCase(false, *failure);
  mState = kRenderEffect;
}

// Goes through every handle the check may hold, whichever of them the case used, so nothing
// carries over into the next one.
void RenderPixelCheck::ReleaseCaseResources()
{
  for (render::ResourceHandle* h : {&mColorTexture, &mDepthTexture, &mNormalTexture, &mUiImageTexture,
                                    &mBakeCubeTexture, &mBakeOutputTexture, &mStencilSourceTexture})
    h->Reset();
  mTarget = {};
  mBakeView = {};
  mStencilSourceView = {};
}

// The only way out of a case. It must run once per case, since it counts the failure and advances
// the index.
void RenderPixelCheck::NextCase(bool passed, const std::string& message)
{
  const PixelCheckCase& c = kCases[mCaseIndex];
  if (passed) {
    KE_LOG_INFO("RenderPixelCheck: {} PASSED ({} retries)", c.name, mAttempts);
  } else {
    ++mFailedCases;
    KE_LOG_ERROR("RenderPixelCheck: {} FAILED: {}", c.name, message);
  }
  ReleaseCaseResources();
  mReadbackId = 0;
  // The counter is reset only here, so waiting for targets, failed draws and mismatches in one
  // case share a single allowance, and the retries logged include all three.
  mAttempts = 0;
  if (++mCaseIndex < kPixelCheckCaseCount) {
    mState = kCreateResources;
    return;
  }
  if (mFailedCases > 0) KE_LOG_ERROR("RenderPixelCheck: FAILED ({} of {} cases)", mFailedCases, kPixelCheckCaseCount);
  else KE_LOG_INFO("RenderPixelCheck: PASSED (all {} cases)", kPixelCheckCaseCount);
  // The index now lies past the table. The finished state is what keeps RunCase and PollReadback
  // from using it.
  mState = kFinished;
  // The exit is requested after the state is set and only if the settings ask for it and supply a
  // callback; the text passed on carries the overall verdict.
  if (mSettings.exitWhenDone && mSettings.requestExit)
    mSettings.requestExit(mFailedCases > 0 ? "render pixel check failed" : "render pixel check passed");
}

uint64_t RenderPixelCheck::RequestReadback(render::BackendBase& backend, const render::ResourceHandle& texture)
{
  return backend.RequestTextureReadbackByHandle(texture);
}

bool RenderPixelCheck::TakeReadback(render::BackendBase& backend, uint64_t id, render::ReadbackResult& out)
{
  return backend.TakeReadbackResult(id, out);
}

// PollReadback reads 0 as failed and any other value as still under way, so the result is more
// than a yes or no.
uint8_t RenderPixelCheck::GetReadbackState(render::BackendBase& backend, uint64_t id)
{
  return backend.IsReadbackReady(id);
}

} // namespace ke::studio
