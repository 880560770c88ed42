// The studio's post-process effects: render objects of the effects-and-auxiliary-objects
// list that each record one of the front end's built-in fullscreen passes over the scene
// target, once per view and frame. What they share (the base, the settings rule that keeps
// a switch or parameter in step with its "Dev/..." developer value, the two whole-target
// rules, the recorder-result handling and the once-per-name skip report) comes first; the
// image filters, ambient occlusion with god rays, and the two screen overlays follow.
//
// Each effect reads the switches it shares with the shell from the SceneRendering that owns
// it. The materials are built-in assets with fixed ids.
#pragma once

#include "Core/Guid.h"
#include "Render/PreRender/FullscreenPassRecord.h"
#include "Render/PreRender/PostProcessPasses.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ke {
class CommandLine;
}

namespace ke::render {
class Material;
struct RenderTargetInfo;
} // namespace ke::render

namespace ke::studio {

class SceneRendering;
struct ViewRecord;

// The built-in material ids (first word, second word).
inline constexpr Guid kDepthOfFieldMaterialId{0x605be07392339604ull, 0xdca122d03b49a348ull};
inline constexpr Guid kFxaaMaterialId{0x02eae709d925ab21ull, 0x41441e4fe705553cull};
inline constexpr Guid kTonemappingMaterialId{0x539d1d0e05676523ull, 0x86a1404f7ee5759aull};
inline constexpr Guid kOutlineMaterialId{0x4b174c14aae0a357ull, 0x965786877ad7403bull};
inline constexpr Guid kOutlineMaskMaterialId{0x56c22d4f6f7f5ea3ull, 0xcd7f094754b99bb1ull};
inline constexpr Guid kSsrMaterialId{0x1e0ca52753ed26abull, 0x00e30b43912e46b2ull};
inline constexpr Guid kSsrSecondMaterialId{0x4b81d29f897ef20dull, 0xce713c2717c8971full};
inline constexpr Guid kSsaoMaterialId{0xbc986e80e8678eb8ull, 0x37dc7f7952353e07ull};
inline constexpr Guid kSsaoCompositeMaterialId{0x17e4bc5452c71e62ull, 0x3ea483cd147057dfull};
inline constexpr Guid kSsaoBlurMaterialId{0x46867003892f6c52ull, 0xeb6df2d5acb554e4ull};
inline constexpr Guid kGodRaysMaterialId{0xd41b356d305d45a6ull, 0xa9f73e9e849ead1cull};
inline constexpr Guid kLensFlareMaterialId{0x331b22fd8ada40baull, 0xb23f21e69add3954ull};
inline constexpr Guid kScreenCompositeMaterialId{0xbeb51b2fc4c6be3full, 0x7420f860298c7063ull};

// The command line the skip report reads "render-report" from (null: none).
void SetEffectOptions(const CommandLine* options);
// Forgets the names already reported (tests start each case afresh).
void ResetSkippedEffectReports();

// The settings rule: the developer value is created from the current state when absent and
// adopted when it has changed since; a switch reads it as value > 0.5.
void SyncSetting(std::string_view key, bool& value);
void SyncSetting(std::string_view key, float& value);

// t^2 (3 - 2t) of t = (x - e0) / (e1 - e0) clamped to 0..1.
float SmoothStep(float e0, float e1, float x);

class PostprocessEffect : public SceneRenderObject {
public:
  PostprocessEffect(std::string objectName, std::shared_ptr<render::Material> objectMaterial);
  render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
  // The per-view step of the passes (the base copies the view's viewport).
  bool PrepareView(uint32_t view) { return UseViewViewport(view); }
};

// Logs, with "render-report", one warning per name for the whole run.
void ReportSkippedEffect(const char* effectName, const SceneRenderObject& effect);
// A float of the material: its own value when it holds one (false when that is no float),
// else the effect's declared float default.
bool GetMaterialFloat(render::Material* material, const std::string& name, float& out);

// The exact rule: the view starts at the origin, the object has its size, it has the scene
// target's size and a scissor is the whole view; drawPasses adds the pre-render's test.
bool ExactWholeTarget(const SceneRenderObject& effect, bool drawPasses);
// The containing rule: the object covers the scene target from the origin, a scissor
// covers the object; then the pre-render's draw-pass test.
bool ContainingWholeTarget(const SceneRenderObject& effect);
// Recorded: the scene target current again, true; Failed: false; else reported, true.
bool HandleRecorderResult(render::FullscreenPassResult result, const char* reportName,
                          const SceneRenderObject& effect);
// The pre-render's current view (a neutral record when there is none).
const ViewRecord& CurrentViewRecord();
// The vertex and fragment texts of the material's effect; empty without one.
void GetSources(render::Material* material, std::string_view& vertex, std::string_view& fragment);

class DepthOfFieldEffect final : public PostprocessEffect {
public:
  explicit DepthOfFieldEffect(SceneRendering& state);
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;

private:
  SceneRendering& mState;
};

class FXAAEffect final : public PostprocessEffect {
public:
  explicit FXAAEffect(SceneRendering& state);
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;
  bool mEnabled = true;
};

class TonemappingEffect final : public PostprocessEffect {
public:
  explicit TonemappingEffect(SceneRendering& state);
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;
  float mBrightness = 0.0f;
  // Not 1: brightness 0 with contrast 1 records nothing, so the first frame with tone
  // mapping on records its pass.
  float mContrast = 1.001f;

private:
  SceneRendering& mState;
};

class OutlineEffect final : public PostprocessEffect {
public:
  explicit OutlineEffect(SceneRendering& state);
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;
  float mHighlightColor[4] = {1.0f, 1.0f, 0.0f, 0.3f};
  float mOutlineColor[4] = {1.0f, 1.0f, 1.0f, 1.0f};

private:
  SceneRendering& mState;
  std::shared_ptr<render::Material> mMaskMaterial;
};

class ScreenSpaceReflectionEffect final : public PostprocessEffect {
public:
  explicit ScreenSpaceReflectionEffect(SceneRendering& state);
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;
  bool mEnabled = false;

private:
  std::shared_ptr<render::Material> mSecondMaterial;
};

class SSAOEffect final : public PostprocessEffect {
public:
  // Raises the value layer's "Type mismatch" when a declared "radius" or "intensity"
  // default is not a float.
  explicit SSAOEffect(SceneRendering& state);
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;

  float mRadius = 1.0f;
  float mIntensity = 0.8f;
  float mHorizonMode = 0.0f;
  float mWaterLevel = 0.0f;
  float mSunAzimuth = 0.0f;
  float mSunAltitude = 0.0f;
  std::string mSkyCubeVariant;
  std::string mLastCompositeSource;

private:
  bool RecordPasses(bool fog, bool& pending);

  SceneRendering& mState;
  std::shared_ptr<render::Material> mCompositeMaterial;
  std::shared_ptr<render::Material> mBlurMaterial;
};

class GodRaysEffect final : public PostprocessEffect {
public:
  GodRaysEffect();
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;

  bool mInitialised = false;
  bool mGodRaysOn = true;
  float mIntensity = 2.0f;
  float mExposure = 0.25f;
  bool mLensFlareOn = true;
  float mLensFlareIntensity = 1.0f;
  // The block handed to the recorder by the last Render that got that far.
  std::optional<render::GodRaysParams> mLastParams;

private:
  std::shared_ptr<render::Material> mLensFlareMaterial;
};

// The shared step of both screen overlays: kind 0 the transition, 1 the screen colour.
bool RecordScreenComposite(SceneRenderObject& effect, uint32_t kind, const float params[4]);

class ScreenColorEffect final : public PostprocessEffect {
public:
  explicit ScreenColorEffect(SceneRendering& state);
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;
  // The script request: colour is (r, g, b, 1 - alpha).
  void Request(const float colour[4], bool permanent);

  uint64_t mLastPreparedFrame = 0;
  bool mPrepared = false;
  float mRequestedColor[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  bool mShow = false;
  bool mPermanent = false;
  std::optional<std::array<float, 4>> mCompositeColor;

private:
  SceneRendering& mState;
};

class ScreenTransitionEffect final : public PostprocessEffect {
public:
  explicit ScreenTransitionEffect(SceneRendering& state);
  bool UseViewViewport(uint64_t view) override;
  bool Render() override;
  // The material's own integer "mode" (shared with the screen colour).
  void SetMode(int32_t mode);
  // Starts the fade from progress 0 at the frame clock's current time.
  void RestartAnimation(const uint8_t colour[4]);

  uint64_t mLastPreparedFrame = 0;
  bool mPrepared = false;
  std::optional<std::array<float, 4>> mCompositeParams;
  uint8_t mFadeColor[4] = {0, 0, 0, 0};
  float mProgress = 2.0f;
  float mDuration = 2.0f;
  double mStartTime = 0.0;
  bool mReversed = false;

private:
  SceneRendering& mState;
};

} // namespace ke::studio
