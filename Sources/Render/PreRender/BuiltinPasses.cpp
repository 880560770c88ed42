/*
 * Builds the pipelines of the fullscreen passes on demand and keeps one record per pass index. A
 * request first settles the build left by earlier calls, then compares the shader texts with those
 * last built from, and starts a new build only when they differ. Until that build is ready callers
 * go on getting the previous pipeline, so the function has to be called again for a finished one
 * to be taken over.
 */
#include "Render/PreRender/BuiltinPasses.h"

#include "Render/PreRender/FullscreenDescription.h"
#include "Render/PreRender/PipelineDesc.h"
#include "Render/PreRender/PreRender.h"

#include <memory>

namespace ke::render {
namespace {

struct PassEntry
{
  const char* name;
  uint32_t kind;
};

// Indexed by pass index, which is not the kind: index 0 has kind 1, and indices 1 and 2 share kind
// 2. From index 3 on the two numbers agree.
constexpr PassEntry kPasses[kBuiltinPassCount] = {
    {"Tonemapping", 1},
    {"Screen transition", 2},
    {"Screen color", 2},
    {"FXAA", 3},
    {"DOF", 4},
    {"Blur", 5},
    {"SSAO", 6},
    {"SSAO composite", 7},
    {"SSAO fog composite", 8},
    {"Hyper depth", 9},
    {"SSR", 10},
    {"Outline mask", 11},
    {"Outline", 12},
    {"UI window nearest", 13},
    {"UI window linear", 14},
    {"Environment diffuse", 15},
    {"Environment specular", 16},
    {"BRDF", 17},
    {"SSAO fog sky composite", 18},
    {"God rays", 19},
    {"God rays composite", 20},
};

constexpr uint32_t kStateBuilding = 1;
constexpr uint32_t kStateReady = 2;

// The static gives callers a reference that stays valid after the return.
const ResourceHandle& EmptyHandle()
{
  static const ResourceHandle empty;
  return empty;
}

} // namespace

const char* BuiltinPassName(uint32_t passIndex) noexcept
{
  return passIndex < kBuiltinPassCount ? kPasses[passIndex].name : "";
}

uint32_t BuiltinPassKind(uint32_t passIndex) noexcept
{
  return passIndex < kBuiltinPassCount ? kPasses[passIndex].kind : 0;
}

const ResourceHandle& PreRender::GetBuiltinPassPipeline(uint32_t passIndex, std::string_view vertexSource,
                                                        std::string_view fragmentSource)
{
  if (passIndex >= kBuiltinPassCount) return EmptyHandle();
  BuiltinPassRecord& pass = builtinPasses[passIndex];

  // A finished build replaces the current pipeline; a failed one is dropped.
  if (pass.pending.IsValid()) {
    const uint32_t state = pass.pending.GetOwner()->GetState(pass.pending.GetId());
    if (state == kStateReady) {
      pass.current = std::move(pass.pending);
      pass.pending.Reset();
    } else if (state != kStateBuilding) {
      pass.pending.Reset();
    }
  }
  // A pipeline still being built is handed out only while no finished one exists.
  auto inUse = [&pass]() -> const ResourceHandle& { return pass.current.IsValid() ? pass.current : pass.pending; };

  // The limit holds for the pair: texts of 200000 and 100000 bytes each fit in 262144 but are
  // turned down together.
  if (vertexSource.empty() || fragmentSource.empty() || vertexSource.size() > kBuiltinPassMaxSourceBytes ||
      vertexSource.size() + fragmentSource.size() > kBuiltinPassMaxSourceBytes)
    return pass.current;
  // The texts stay recorded when their build fails, so the same pair is not built again until a
  // different one has been accepted.
  if (vertexSource == pass.vertexSource && fragmentSource == pass.fragmentSource) return inUse();
  if (!HasActiveImmediateListener()) return pass.current;

  PipelineDesc description;
  const char* name = kPasses[passIndex].name;
  ResourceHandle vertex = CreateShader(1, vertexSource.data(), vertexSource.size(), "Fullscreen vertex");
  ResourceHandle fragment = CreateShader(2, fragmentSource.data(), fragmentSource.size(), "Fullscreen fragment");
  if (!vertex.IsValid() || !fragment.IsValid()) return pass.current;
  description.shaders = {vertex.GetId(), fragment.GetId()};
  FullscreenDescription fullscreen;
  BuildFullscreenPipelineDesc(description, GetFullscreenDescription(fullscreen, kPasses[passIndex].kind));

  PipelineDescription pipelineDescription = ToPipelineDescription(description, {});
  // The backend matches the program against the kind's parameters and refuses a misfit.
  auto request = std::make_shared<SampledPipelineRequest>();
  request->effectKind = kPasses[passIndex].kind;
  SetScreenColorPassUniforms(request->params, request->effectKind);
  pipelineDescription.sampledRequest = std::move(request);
  ResourceHandle pipeline = CreatePipeline(pipelineDescription, {vertex, fragment}, name);
  // Leaving before the texts are recorded means that the next call with the same pair tries again.
  if (!pipeline.IsValid()) return pass.current;
  pass.vertexSource.assign(vertexSource);
  pass.fragmentSource.assign(fragmentSource);
  pass.pending = std::move(pipeline); // a build still running is released
  return inUse();
}

void PreRender::ReleaseResources()
{
  mRecorder.DropScratchRecorder();
  // A fresh record also forgets the texts; otherwise the next request would match them and return
  // an empty handle instead of building.
  for (BuiltinPassRecord& pass : builtinPasses) pass = BuiltinPassRecord{};
  // The managed targets are the draw state's list; they live here because their
  // creation is this library's.
  mDrawState.reset();
  mReleaseTargetPipelines = nullptr;
  mManagedTargets.clear();
}

} // namespace ke::render
