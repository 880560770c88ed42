// ke::studio::RenderPixelCheck: the render pixel self-check the studio's frame drives. For
// each of fourteen fixed cases it renders a known 16x16 input through one built-in pass of
// the front end into an offscreen target, reads the colour back and judges it against a
// formula or a stored reference image ("Tests/PixelCheck/<name>.rgba" below the app data
// folder, 1024 raw RGBA bytes). The studio holds at most one and calls its two hooks while
// it has not finished, each hook stepping only its own states, one step per frame.
#pragma once

#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/PreRender.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ke::render {
class BackendBase;
class Material;
class PreRender;
class UiWindowMesh;
struct ReadbackResult;
} // namespace ke::render

namespace ke::ui {
struct UIVertex;
}

namespace ke::studio {

inline constexpr uint32_t kPixelCheckSize = 16;
inline constexpr uint32_t kPixelCheckBytes = kPixelCheckSize * kPixelCheckSize * 4;
inline constexpr uint32_t kPixelCheckCaseCount = 14;
// Waiting frames and retries a case may spend; the next one ends it.
inline constexpr uint32_t kPixelCheckAttempts = 240;

struct PixelCheckCase
{
  const char* name;
  uint32_t kind; // the row number
  uint8_t needsDepth;
  PixelFormat colorFormat;
  uint8_t depthHasData;
  uint8_t needsNormals;
  const char* referenceName; // null: the case's own name
  uint32_t tolerance;        // the reference judge's largest channel difference
};
const PixelCheckCase& GetPixelCheckCase(uint32_t kind);

enum PixelCheckKind : uint32_t {
  kTonemapping, kScreenColor, kFxaa, kDof, kBlur, kSsao, kFog, kSsr, kOutline, kUiWindow, kBrdf, kIrradiance,
  kPrefilter, kStencilBlit
};

// --- the case inputs
std::vector<uint8_t> MakeCaseInput(uint32_t kind);          // 16x16 RGBA8, row 0 first
std::vector<uint8_t> MakeCaseColorData(uint32_t kind);      // the R bytes for A8, else the RGBA bytes
std::vector<uint32_t> MakeCaseDepthWords(uint32_t kind);    // depth << 8 | stencil per pixel
uint32_t PixelCheckDepthWord(double viewDistance, uint32_t stencil);
std::vector<uint16_t> MakeCaseNormals();                    // "Ssr": four half floats per pixel
std::vector<uint32_t> MakeStencilSourceWords();             // 32x32, each word over 2x2
std::vector<uint8_t> MakeUiImage();                         // 4x4 RGBA8
std::vector<uint8_t> MakeBakeCube();                        // six 8x8 RGBA8 faces
bool IsFloorRow(uint32_t y);
// The test camera: 90 degrees, aspect 1, near 0.1, far 100; and its inverse.
TMatrix4<float> PixelCheckProjection();
TMatrix4<float> PixelCheckProjectionInverse();
// The composite text without any fog line, with one in front when `fog`.
std::string MakeFogCompositeText(std::string_view fragment, bool fog);

// The UI window case's mesh: empty unless both key halves are non-zero, there are 1 to
// 2^32 - 1 vertices and 3k (k >= 1, at most 2^31 - 1) indices all below the vertex count.
// Both arrays are taken over (empty afterwards either way).
std::shared_ptr<const render::UiWindowMesh> MakeSharedUIMesh(uint64_t meshId, uint64_t version,
                                                             std::vector<ui::UIVertex>& vertices,
                                                             std::vector<uint32_t>& indices);
// The front end's UI shader text `index`, empty without the table or past its end.
std::string GetUIShaderText(render::PreRender& preRender, size_t index);

// --- the judges: nullopt when passed, else the message
std::optional<std::string> CheckColorTransform(uint32_t kind, std::span<const uint8_t> pixels);
std::optional<std::string> CheckFxaaEdge(std::span<const uint8_t> pixels);
// Compares against `reference`; nullopt reference means the file is missing.
std::optional<std::string> ComparePixels(std::span<const uint8_t> pixels, std::span<const uint8_t> reference,
                                         uint32_t tolerance);

class RenderPixelCheck {
public:
  static constexpr uint32_t kCreateResources = 0;
  static constexpr uint32_t kWaitTargets = 1;
  static constexpr uint32_t kRenderEffect = 2;
  static constexpr uint32_t kRequestReadback = 3;
  static constexpr uint32_t kWaitReadback = 4;
  static constexpr uint32_t kFinished = 5;

  struct Settings {
    std::string appDataFolder;     // the reference images are below it
    bool capture = false;          // "render-pixel-check-capture"
    bool exitWhenDone = false;     // "render-pixel-check-exit"
    std::function<void(const std::string&)> requestExit;
    std::function<double()> now;   // seconds; the app time when empty
  };

  RenderPixelCheck();
  explicit RenderPixelCheck(Settings settings);
  virtual ~RenderPixelCheck();
  RenderPixelCheck(const RenderPixelCheck&) = delete;
  RenderPixelCheck& operator=(const RenderPixelCheck&) = delete;

  uint32_t GetState() const noexcept { return mState.load(); }
  bool IsFinished() const noexcept { return GetState() == kFinished; }
  uint32_t GetCaseIndex() const noexcept { return mCaseIndex; }
  uint32_t GetAttempts() const noexcept { return mAttempts; }
  uint32_t GetFailedCases() const noexcept { return mFailedCases; }
  const render::ResourceHandle& GetColorTexture() const noexcept { return mColorTexture; }
  const render::RenderTargetInfo& GetTarget() const noexcept { return mTarget; }

  // During the pre-render of a recorded frame on a GPU device: the current case's set-up
  // and recording.
  virtual void RunCase(render::PreRender& preRender);
  // After that frame was published and replayed, on the render owner: the readback.
  virtual void PollReadback(render::BackendBase& backend);
  // Ends the current case (message empty when passed) and starts the next or finishes.
  void NextCase(bool passed, const std::string& message);

  // The reference judge: the file of `name` (or, capturing, writes it).
  std::optional<std::string> CheckGolden(const std::string& name, std::span<const uint8_t> pixels,
                                         uint32_t tolerance);
  std::string ReferencePath(const std::string& name) const;

protected:
  // Records the current case into the target; false when it could not this frame.
  virtual bool RenderEffect(render::PreRender& preRender);
  bool RenderBake(render::PreRender& preRender, uint32_t kind);
  // The backend's readback operations (tests replace them).
  virtual uint64_t RequestReadback(render::BackendBase& backend, const render::ResourceHandle& texture);
  virtual bool TakeReadback(render::BackendBase& backend, uint64_t id, render::ReadbackResult& out);
  virtual uint8_t GetReadbackState(render::BackendBase& backend, uint64_t id);

  std::atomic<uint32_t> mState{kCreateResources};

private:
  void CreateResources(render::PreRender& preRender);
  void WaitTargets();
  void Judge(std::span<const uint8_t> pixels);
  bool RenderUiWindow(render::PreRender& preRender);
  bool LoadMaterials(std::initializer_list<uint32_t> slots);
  void ReleaseCaseResources();
  double Now() const;

  Settings mSettings;
  uint32_t mCaseIndex = 0;
  uint32_t mAttempts = 0;
  uint32_t mFailedCases = 0;
  double mReadbackRequestTime = 0.0;
  render::ResourceHandle mColorTexture, mDepthTexture, mNormalTexture;
  render::RenderTargetInfo mTarget;
  uint64_t mReadbackId = 0;
  std::shared_ptr<render::Material> mMaterials[11];
  std::string mFogCompositeText;
  uint64_t mUiMeshId = 0;
  uint64_t mUiMeshVersion = 0;
  render::ResourceHandle mUiImageTexture, mBakeCubeTexture, mBakeOutputTexture, mStencilSourceTexture;
  render::RenderTargetInfo mBakeView, mStencilSourceView;
};

} // namespace ke::studio
