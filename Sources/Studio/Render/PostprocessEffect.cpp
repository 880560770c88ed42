// What every post-process effect shares: the settings rule, the whole-target rules, the
// recorder-result handling, the skip report and the material reads.
#include "PostprocessEffect.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Scene/Effect.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

namespace ke::studio {

namespace {

// Holds a borrowed pointer. The atomic covers swapping the pointer, not the lifetime or contents
// of the CommandLine behind it, so that object must outlive each effect report.
std::atomic<const CommandLine*> gOptions{nullptr};

struct ReportedNames {
  std::mutex mutex;
  std::set<std::string> names;
};
// A function-local static is built on first use, so the set and its mutex exist however early the
// first report comes. Take the mutex before touching the names.
ReportedNames& Reported()
{
  static ReportedNames reported;
  return reported;
}

// The current view's viewport as the render objects read it.
render::Viewport CurrentViewViewport()
{
  // Without a scene draw path the default-constructed viewport is returned as it stands.
  render::Viewport out;
  render::SceneDrawPath* path = render::GetSceneDrawPath();
  if (path) path->GetViewViewport(render::PreRender::Get().currentView, out);
  return out;
}

} // namespace

void SetEffectOptions(const CommandLine* options) { gOptions.store(options); }

void ResetSkippedEffectReports()
{
  ReportedNames& reported = Reported();
  std::lock_guard lock(reported.mutex);
  reported.names.clear();
}

void SyncSetting(std::string_view key, bool& value)
{
  // The switch travels as 1 or 0, and stored is read only when the call returns true. A developer
  // value of 0.7 turns the switch on; exactly 0.5 turns it off.
  float stored = 0.0f;
  if (KELog::SetValueIfChanged(key, value ? 1.0f : 0.0f, stored)) value = stored > 0.5f;
}

void SyncSetting(std::string_view key, float& value)
{
  float stored = 0.0f;
  if (KELog::SetValueIfChanged(key, value, stored)) value = stored;
}

float SmoothStep(float e0, float e1, float x)
{
  // e0 and e1 must differ, since their difference is the divisor. With e0 = 0, e1 = 10 and x =
  // 2.5, t is 0.25 and the result 0.0625 * 2.5 = 0.15625. Passing e0 greater than e1 gives a
  // falling ramp.
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

PostprocessEffect::PostprocessEffect(std::string objectName, std::shared_ptr<render::Material> objectMaterial)
  : SceneRenderObject(std::move(objectName), std::move(objectMaterial))
{
}

void ReportSkippedEffect(const char* effectName, const SceneRenderObject& effect)
{
  // This test comes before the name is stored, so a skip that happens while the option is off does
  // not use up the one report for that name.
  const CommandLine* options = gOptions.load();
  if (!options || !options->HasOption("render-report")) return;
  {
    // The lock covers only the insert, whose second member is false for a name already present.
    // The scope ends before the warning is built, so logging never runs under the mutex.
    ReportedNames& reported = Reported();
    std::lock_guard lock(reported.mutex);
    if (!reported.names.insert(effectName).second) return;
  }
  render::PreRender& pre = render::PreRender::Get();
  const render::RenderTargetInfo* scene = pre.scenePassState.sceneTarget;
  KE_LOG_WARN("RenderEffect: {} skipped its frame pass this frame (draw passes {}, viewport {},{} {}x{}, scissor {}, "
              "scene {}x{})",
              effectName, pre.HasActiveImmediateListener(), effect.viewport.x, effect.viewport.y,
              effect.viewport.width, effect.viewport.height, effect.flag != 0, scene ? scene->width : 0u,
              scene ? scene->height : 0u);
}

bool GetMaterialFloat(render::Material* material, const std::string& name, float& out)
{
  if (!material) return false;
  const auto own = material->properties.find(name);
  // An own property hides the effect's default even when its type is wrong: the lookup then fails
  // instead of falling through. Whenever the result is false, out keeps the caller's value.
  if (own != material->properties.end()) {
    if (own->second.tag != render::MaterialProperty::Float) return false;
    own->second.GetFloats(&out, 1);
    return true;
  }
  render::Effect* effect = material->GetEffect();
  if (!effect) return false;
  const auto& defaults = effect->GetDefaultProperties();
  const auto declared = defaults.find(name);
  if (declared == defaults.end() || !declared->second || declared->second->tag != render::MaterialProperty::Float)
    return false;
  declared->second->GetFloats(&out, 1);
  return true;
}

// Compares three rectangles that must agree: the current view, the object's viewport and the scene
// target. Use ContainingWholeTarget where a larger scissor is acceptable.
bool ExactWholeTarget(const SceneRenderObject& effect, bool drawPasses)
{
  render::PreRender& pre = render::PreRender::Get();
  const render::RenderTargetInfo* target = pre.scenePassState.sceneTarget;
  if (!target) return false;
  if (drawPasses && !pre.HasActiveImmediateListener()) return false;
  const render::Viewport view = CurrentViewViewport();
  const render::Viewport& own = effect.viewport;
  if (view.x != 0 || view.y != 0 || own.x != 0 || own.y != 0) return false;
  if (own.width != view.width || own.height != view.height) return false;
  // Both sides are widened to 64 bits so that a negative size cannot match a large unsigned one.
  if (int64_t(view.width) != int64_t(target->width) || int64_t(view.height) != int64_t(target->height)) return false;
  if (effect.flag) {
    // When flag is set, the block is read as four 32-bit integers: x, y, width, height.
    const int32_t* s = reinterpret_cast<const int32_t*>(effect.block);
    if (s[0] != 0 || s[1] != 0 || s[2] != view.width || s[3] != view.height) return false;
  }
  return true;
}

// Unlike ExactWholeTarget, this does not look at the current view's viewport and lets the scissor
// reach past the object.
bool ContainingWholeTarget(const SceneRenderObject& effect)
{
  render::PreRender& pre = render::PreRender::Get();
  const render::RenderTargetInfo* target = pre.scenePassState.sceneTarget;
  if (!target) return false;
  const render::Viewport& own = effect.viewport;
  if (own.x != 0 || own.y != 0 || int64_t(own.width) != int64_t(target->width) ||
      int64_t(own.height) != int64_t(target->height))
    return false;
  if (effect.flag) {
    const int32_t* s = reinterpret_cast<const int32_t*>(effect.block);
    // The sum is taken in 64 bits so it cannot overflow. For an object 1920 wide, a scissor at x =
    // -4 with width 1924 ends at 1920 and passes; width 1923 fails.
    if (s[0] > 0 || s[1] > 0 || int64_t(s[0]) + s[2] < own.width || int64_t(s[1]) + s[3] < own.height) return false;
  }
  return pre.HasActiveImmediateListener();
}

// Only Failed gives the caller false. A skipped pass counts as handled, because leaving out an
// effect for one frame is worth a report but is not an error.
bool HandleRecorderResult(render::FullscreenPassResult result, const char* reportName, const SceneRenderObject& effect)
{
  if (result == render::FullscreenPassResult::Recorded) {
    render::PreRender& pre = render::PreRender::Get();
    pre.SetRenderTarget(pre.scenePassState.sceneTarget);
    return true;
  }
  if (result == render::FullscreenPassResult::Failed) return false;
  ReportSkippedEffect(reportName, effect);
  return true;
}

const ViewRecord& CurrentViewRecord()
{
  // The static gives callers a reference that stays valid when there is no view. A reference into
  // the view stack lasts only as long as that stack entry does.
  static const ViewRecord neutral;
  const render::PreRender& pre = render::PreRender::Get();
  if (pre.viewStack.empty() || pre.currentView >= pre.viewStack.back().size()) return neutral;
  return pre.viewStack.back()[pre.currentView];
}

void GetSources(render::Material* material, std::string_view& vertex, std::string_view& fragment)
{
  // Cleared first, so a null material or a missing effect leaves both views empty and not holding
  // a caller's earlier texts.
  vertex = {};
  fragment = {};
  render::Effect* effect = material ? material->GetEffect() : nullptr;
  if (effect) effect->GetVertexAndFragmentSource(vertex, fragment);
}

} // namespace ke::studio
