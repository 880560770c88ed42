// The backend's pipeline entries: building a storage from a description, preparing queued
// descriptions ahead of their creation, polling pending translations, and the render
// pipeline variants.
#include "Core/Log/Log.h"
#include "Render/Backend/Common/ShaderTranslationService.h"
#include "Render/Backend/WebGPU/BackendWebGPU.h"
#include "Render/Backend/WebGPU/WgpuTable.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace ke::render {

using namespace wgpu;

namespace {

// The handle's id halves are both zero or both set; a set one must resolve.
bool HalvesAgree(uint64_t id) { return ((id & 0xFFFFFFFFu) == 0) == ((id >> 32) == 0); }

// A null or empty name becomes a default view, so MakeView is called only with a string that has
// text.
WGPUStringView NameView(const char* name) { return name && *name ? MakeView(name) : WGPUStringView{}; }

// Shared by every backend in the process. CompilePipelineModules swaps it to true, so the note
// about SPIR-V modules is logged once and not once per pipeline.
std::atomic<bool> gSpirvNoted{false};

} // namespace

// ---------------------------------------------------------------------------------------
// Slots 85 and 86

std::unique_ptr<PipelineBase> BackendWebGPU::CreatePipelineStorage(const PipelineDescription& description,
                                                                   const char* name,
                                                                   const SampledPipelineRequest* request)
{
  // mPrepared is searched and changed below without a lock, so a call from another thread gets
  // null instead of a storage.
  if (!IsRenderOwnerThread()) return nullptr;
  // An entry is handed over only when PreparePipeline has marked it ready and the whole
  // description is equal. One that is still translating stays in the list, and the caller gets a
  // second storage built from scratch. A prepared storage was built with the description's own
  // name and sampledRequest, so the name and request arguments play no part when one is found.
  for (auto it = mPrepared.begin(); it != mPrepared.end(); ++it) {
    if (!it->ready || !(it->description == description)) continue;
    std::unique_ptr<PipelineStorageWebGPU> storage = std::move(it->storage);
    // The storage is moved out first because the erase destroys the entry. The erase also
    // invalidates the iterator, so the loop has to end here.
    mPrepared.erase(it);
    return storage;
  }
  return BuildPipeline(description, name, request);
}

// Meant to be called again until it settles: 1 means the translation or the pipeline variant is
// still under way, 0 that CreatePipelineStorage can take the storage, 2 that building or
// translation failed. Each call refreshes the entry's frame, and one that is no longer asked about
// is dropped by TrimPipelineCaches.
int32_t BackendWebGPU::PreparePipeline(const PipelineDescription& description)
{
  // Only the formats are filled in. The sample count stays 1, and the unfilterable mask and strip
  // index format stay 0, so a draw that differs in one of these needs another variant.
  PipelineVariantKey key;
  // A variant can be made ahead only if the description says what it will be drawn into. Strips
  // are left out because their key also holds an index format, which is not worked out here.
  bool formatsKnown = HalvesAgree(description.renderTarget.GetId()) &&
                      ResourceHandle::IsIdValid(description.renderTarget.GetId()) &&
                      description.topology != ke::render::PrimitiveTopology::LineStrip &&
                      description.topology != ke::render::PrimitiveTopology::TriangleStrip;
  if (formatsKnown) {
    for (size_t i = 0; i < 4; ++i) key.colorFormats[i] = ToWGPUTextureFormat(description.colorFormats[i], mFeatures);
    key.depthFormat = ToWGPUTextureFormat(description.depthFormat, mFeatures);
    // With no colour and no depth format there is nothing to create a variant for, and the storage
    // alone counts as prepared.
    formatsKnown = key.colorFormats[0] || key.colorFormats[1] || key.colorFormats[2] || key.colorFormats[3] ||
                   key.depthFormat;
  }
  auto entry = std::find_if(mPrepared.begin(), mPrepared.end(),
                            [&](const PreparedPipelineEntry& e) { return e.description == description; });
  if (entry == mPrepared.end()) {
    // A storage that cannot be built leaves no entry behind, so the next call with this
    // description tries again from the start.
    std::unique_ptr<PipelineStorageWebGPU> storage =
        BuildPipeline(description, description.name.c_str(), description.sampledRequest.get());
    if (!storage) return 2;
    mPrepared.push_back(PreparedPipelineEntry{description, std::move(storage), mPresentSerial, false});
    // The iterator is fetched anew because push_back may have moved the vector's elements.
    entry = mPrepared.end() - 1;
  }
  entry->lastUsedFrame = mPresentSerial;
  // A finished translation changes this state in ServicePipelines, not here. A failed entry is
  // erased, which destroys its storage, so a later call builds a new one.
  switch (entry->storage->state) {
  case PipelineState::Translating: return 1;
  case PipelineState::Failed: mPrepared.erase(entry); return 2;
  case PipelineState::Ready: break;
  }
  // The asynchronous request returns at once, and a later call finds the same record and asks
  // again. A variant that failed gives null with pending false, so the entry still becomes ready.
  if (formatsKnown) {
    bool pending = false;
    PipelineVariant(entry->storage.get(), key, pending, false);
    if (pending) return 1;
  }
  entry->ready = true;
  return 0;
}

// ---------------------------------------------------------------------------------------
// Building

std::unique_ptr<PipelineStorageWebGPU> BackendWebGPU::BuildPipeline(const PipelineDescription& description,
                                                                    const char* name,
                                                                    const SampledPipelineRequest* request)
{
  // Exactly two shaders are accepted, the vertex shader at index 0 and the fragment shader at
  // index 1.
  if (description.shaders.size() != 2) return nullptr;
  // Gives false only for a handle that is malformed or does not resolve. An id of 0 is a valid
  // "none" and leaves the pointer null: fine for the render target, while a null shader is refused
  // later by RequestPipelineTranslation. An id such as 0x0000000100000000, with just one half set,
  // fails.
  const auto resolve = [&](const ResourceHandle& handle, bool target, ResourceStorage*& out) {
    out = nullptr;
    const uint64_t id = handle.GetId();
    if (!HalvesAgree(id)) return false;
    if (id == 0) return true;
    // The drain has to come before the lookup, so that work still queued for this handle can
    // produce the storage the next statement asks for. Off the owner thread the queue is left
    // alone.
    if (handle.GetOwner() && handle.GetOwner()->GetState(id) == 1 && IsRenderOwnerThread()) DrainPendingQueue();
    out = target ? static_cast<ResourceStorage*>(RenderTargetStorageOf(handle))
                 : static_cast<ResourceStorage*>(ShaderStorageOf(handle));
    return out != nullptr;
  };
  ResourceStorage* shaders[2] = {nullptr, nullptr};
  ResourceStorage* target = nullptr;
  if (!resolve(description.shaders[0], false, shaders[0]) || !resolve(description.shaders[1], false, shaders[1]) ||
      !resolve(description.renderTarget, true, target))
    return nullptr;
  for (const PipelineVertexStream& stream : description.vertexStreams)
    if (stream.attributes.empty()) return nullptr;

  const std::string pipelineName = name ? name : "";
  uint64_t key = 0;
  TranslatedShaderPair result;
  std::string error;
  // The cast yields null for a missing shader and for a storage of another class alike.
  // RequestPipelineTranslation turns both into one error message.
  auto* vertex = dynamic_cast<ShaderStorageWebGPU*>(static_cast<ShaderBase*>(shaders[0]));
  auto* fragment = dynamic_cast<ShaderStorageWebGPU*>(static_cast<ShaderBase*>(shaders[1]));
  // Success includes a translation that is still pending. The binding declarations and the plan in
  // the result are used right below, before the status is asked for again.
  if (!RequestPipelineTranslation(vertex, fragment, pipelineName.c_str(), key, result, error)) {
    KE_LOG_ERROR("WebGPU: shaders of pipeline {} do not translate: {}", pipelineName, error);
    return nullptr;
  }
  auto storage =
      std::make_unique<PipelineStorageWebGPU>(*this, description, shaders[0], shaders[1], target, name, key);
  if (!BuildBindingLayout(result, mMaxDynamicUniformBuffers, storage->bindingLayout, error)) {
    KE_LOG_ERROR("WebGPU: pipeline {} has no bind group layout: {}", pipelineName, error);
    return nullptr;
  }
  // The total is held against the per-stage limit because CreateVariant makes each entry visible
  // to both stages, so every uniform buffer counts in each. With a limit of 12, a pair that
  // declares 13 blocks is refused even if neither shader uses them all.
  if (storage->bindingLayout.uniformBufferCount > mMaxUniformBuffersPerStage) {
    KE_LOG_ERROR("WebGPU: pipeline {} binds {} uniform buffers, the device allows {} per stage", pipelineName,
                 storage->bindingLayout.uniformBufferCount, mMaxUniformBuffersPerStage);
    return nullptr;
  }
  // The plan is copied so that the storage can share it as const. The pipeline id has to be
  // stamped in before that, and before validation sees the plan.
  auto plan = std::make_shared<ShaderBindingPlan>(result.plan);
  plan->pipelineId = description.flags;
  if (!ValidateBindingPlan(*plan)) {
    KE_LOG_ERROR("WebGPU: pipeline {} has an invalid reflection", pipelineName);
    return nullptr;
  }
  // Needs the validated plan and has to run before the plan is moved into the storage.
  storage->constantLayout = BuildConstantLayout(*plan);
  if (!storage->constantLayout) {
    KE_LOG_ERROR("WebGPU: pipeline {} declares more constants than a recorded draw carries", pipelineName);
    return nullptr;
  }
  storage->bindingPlan = std::move(plan);
  // The result is ignored on purpose: a failure stays in the storage's vertexLayout as valid and
  // error, and PipelineVariant reports it when the pipeline is first asked for.
  BuildVertexLayout(*storage);

  // The translation may have finished since the request, in which case the modules are compiled
  // now. Otherwise the storage waits on the pending list as a raw pointer, which ServicePipelines
  // resolves. If only the modules fail, the storage is still returned, with its state set to
  // Failed.
  switch (mTranslation ? mTranslation->GetResult(key, &result, &error) : TranslationStatus::Failed) {
  case TranslationStatus::Ready: CompilePipelineModules(*storage, result); break;
  case TranslationStatus::Pending: mPendingTranslations.push_back(storage.get()); break;
  case TranslationStatus::Failed:
    KE_LOG_ERROR("WebGPU: shaders of pipeline {} do not translate: {}", pipelineName, error);
    return nullptr;
  }

  // An effect kind of 0 asks for no matched layout, so sampledPipeline stays null.
  if (request && request->effectKind != 0) {
    std::unique_ptr<SampledPipeline> sampled = PrepareSampledPipeline(*storage->bindingPlan, request->params);
    if (!sampled) {
      KE_LOG_ERROR("WebGPU: pass pipeline {} does not match its binding layout", pipelineName);
      return nullptr; // the destructor takes it off the pending list
    }
    storage->sampledPipeline = std::move(sampled);
  }
  return storage;
}

bool BackendWebGPU::RequestPipelineTranslation(ShaderStorageWebGPU* vertex, ShaderStorageWebGPU* fragment,
                                               const char* name, uint64_t& key, TranslatedShaderPair& result,
                                               std::string& error)
{
  if (!vertex || !fragment) {
    error = "a graphics pipeline needs a vertex and a fragment shader";
    return false;
  }
  if (!mTranslation) {
    error = "no shader translation service";
    return false;
  }
  // The sources below hold bare pointers into these two strings, which therefore have to outlive
  // the call to Request.
  const std::string& v = vertex->ShaderText();
  const std::string& f = fragment->ShaderText();
  const std::vector<GlslStageSource> stages = {
      GlslStageSource{ShaderType::Vertex, v.c_str(), uint32_t(v.size()), name},
      GlslStageSource{ShaderType::Fragment, f.c_str(), uint32_t(f.size()), name}};
  key = mTranslation->Request(stages, name);
  // Pending passes as success, so that the caller can go on with the bindings. Only a definite
  // failure is reported, with the service's message in error.
  return mTranslation->GetResult(key, &result, &error) != TranslationStatus::Failed;
}

bool BackendWebGPU::CompilePipelineModules(PipelineStorageWebGPU& storage, const TranslatedShaderPair& result)
{
  // Both stages have to come in the same language, and WGSL is preferred. With WGSL for the vertex
  // stage only and SPIR-V for both, the SPIR-V pair is used; with one stage missing in both forms
  // the pipeline fails.
  const bool wgsl = !result.vertexWgsl.empty() && !result.fragmentWgsl.empty();
  const bool spirv = !wgsl && !result.vertexSpirv.empty() && !result.fragmentSpirv.empty();
  if (!wgsl && !spirv) {
    storage.state = PipelineState::Failed;
    KE_LOG_ERROR("WebGPU: pipeline {} received no WGSL", storage.Name());
    return false;
  }
  if (spirv && !gSpirvNoted.exchange(true)) KE_LOG_INFO("WebGPU: no WGSL translator, using SPIR-V modules");
  // Constant empties of the same type let the conditionals below pass references, so no shader
  // text or word array is copied. CreateShaderModule tells the language by which argument is
  // empty.
  static const std::string kNoText;
  static const std::vector<uint32_t> kNoWords;
  storage.vertexModule = CreateShaderModule(storage, wgsl ? result.vertexWgsl : kNoText,
                                            spirv ? result.vertexSpirv : kNoWords, "vertex");
  storage.fragmentModule = CreateShaderModule(storage, wgsl ? result.fragmentWgsl : kNoText,
                                              spirv ? result.fragmentSpirv : kNoWords, "fragment");
  // One missing module is enough to fail the pipeline, and PipelineVariant refuses every storage
  // that is not Ready.
  storage.state = storage.vertexModule && storage.fragmentModule ? PipelineState::Ready : PipelineState::Failed;
  return storage.state == PipelineState::Ready;
}

WGPUShaderModule BackendWebGPU::CreateShaderModule(PipelineStorageWebGPU& storage, const std::string& wgsl,
                                                   const std::vector<uint32_t>& spirv, const char* stage)
{
  if (!mGpuDevice) return nullptr;
  // Opened before the module is created, so that the creation falls inside it. The wait further
  // down makes this call block until the device has answered.
  ScopedErrorScope scope(*mApi, mGpuDevice, fmt::format("shader module {} ({})", storage.Name(), stage));
  WGPUShaderModuleDescriptor descriptor;
  descriptor.label = NameView(storage.Name());
  // All the chained structures are declared outside the branches because the descriptor only
  // points at them, and they have to live until the create call.
  WGPUShaderSourceWGSL wgslSource;
  WGPUShaderSourceSPIRV spirvSource;
  WGPUDawnShaderModuleSPIRVOptionsDescriptor spirvOptions;
  if (!spirv.empty()) {
    // GLSL samples with implicit derivatives inside branches on varying values (FXAA, the
    // environment prefilter); WGSL's uniformity rule would refuse those modules.
    spirvOptions.chain.sType = SType::DawnShaderModuleSPIRVOptionsDescriptor;
    spirvOptions.allowNonUniformDerivatives = 1;
    // The chain runs from the descriptor to the SPIR-V source and from there to the Dawn options,
    // each link a plain pointer.
    spirvSource.chain.next = &spirvOptions.chain;
    spirvSource.chain.sType = SType::ShaderSourceSPIRV;
    // The size counts 32-bit words, not bytes: a module of 1024 bytes gives 256 here.
    spirvSource.codeSize = uint32_t(spirv.size());
    spirvSource.code = spirv.data();
    descriptor.nextInChain = &spirvSource.chain;
  } else {
    wgslSource.chain.sType = SType::ShaderSourceWGSL;
    wgslSource.code = WGPUStringView{wgsl.empty() ? nullptr : wgsl.data(), wgsl.size()};
    descriptor.nextInChain = &wgslSource.chain;
  }
  WGPUShaderModule module = mApi->DeviceCreateShaderModule(mGpuDevice, &descriptor);
  // Dawn hands back an error object for a module it refused; only the scope tells.
  if (!scope.CloseAndWait(mInstance) && module) {
    mApi->ShaderModuleRelease(module);
    module = nullptr;
  }
  return module;
}

void BackendWebGPU::ServicePipelines()
{
  if (!mTranslation) return;
  // The index advances only past entries that are still pending. After an erase the next entry has
  // moved into the same place: with A, B, C and B finished at index 1, C is looked at next, also
  // at index 1.
  for (size_t i = 0; i < mPendingTranslations.size();) {
    PipelineStorageWebGPU* storage = mPendingTranslations[i];
    TranslatedShaderPair result;
    std::string error;
    const TranslationStatus status = mTranslation->GetResult(storage->translationKey, &result, &error);
    if (status == TranslationStatus::Pending) {
      ++i;
      continue;
    }
    // Taken off the list before its outcome is handled, so a storage that became Ready or Failed
    // is not polled again.
    mPendingTranslations.erase(mPendingTranslations.begin() + ptrdiff_t(i));
    if (status == TranslationStatus::Ready) {
      CompilePipelineModules(*storage, result);
    } else {
      storage->state = PipelineState::Failed;
      KE_LOG_ERROR("WebGPU: shaders of pipeline {} do not translate: {}", storage->Name(), error);
    }
  }
}

void BackendWebGPU::ForgetPendingTranslation(PipelineStorageWebGPU* storage)
{
  // The list does not own its storages, so one must be removed before it is destroyed, or
  // ServicePipelines would follow a dangling pointer. A storage that is not on the list is no
  // error.
  mPendingTranslations.erase(std::remove(mPendingTranslations.begin(), mPendingTranslations.end(), storage),
                             mPendingTranslations.end());
}

bool BackendWebGPU::BuildVertexLayout(PipelineStorageWebGPU& storage)
{
  // Stands in for a storage without a plan, which is then laid out against an empty one. The
  // layout is built in place inside the storage because its buffer layouts point into its own
  // attribute vector.
  static const ShaderBindingPlan kNoPlan;
  return BuildWebGPUVertexLayout(storage.Description().vertexStreams,
                                 storage.bindingPlan ? *storage.bindingPlan : kNoPlan, storage.vertexLayout);
}

void BackendWebGPU::TrimPipelineCaches()
{
  // Prepared entries go first: destroying their storages drops references to variant records,
  // which the loop below may then find unshared. An entry last used in frame 100 survives frame
  // 700 and goes in frame 701.
  mPrepared.erase(std::remove_if(mPrepared.begin(), mPrepared.end(),
                                 [&](const PreparedPipelineEntry& e) { return e.lastUsedFrame + 600 < mPresentSerial; }),
                  mPrepared.end());
  for (auto it = mVariantCache.begin(); it != mVariantCache.end();) {
    // A use count of 1 means that only this cache holds the record. Storages keep theirs through
    // their variants list, and an asynchronous creation still under way holds one too, so neither
    // can lose its record here.
    if (it->second.use_count() == 1 && it->second->lastUsedFrame + 3600 < mPresentSerial) it = mVariantCache.erase(it);
    else ++it;
  }
}

// ---------------------------------------------------------------------------------------
// Sampled passes

std::unique_ptr<SampledPipeline> BackendWebGPU::PrepareSampledPipeline(const ShaderBindingPlan& plan,
                                                                       const SampledPipelineParams& params)
{
  // Matches the reflected constants by name and type against the uniforms and samplers the pass
  // declares, then places each uniform in its block. Any disagreement gives null, and the caller
  // then refuses the whole pipeline.
  if (!CheckSampledUniformList(params) || !CheckSampledSamplerList(params)) return nullptr;
  // Serves only as a label in the warnings: the first sampler's name, or nothing for a pass
  // without samplers.
  const std::string_view layoutName = params.samplerCount > 0 ? SampledNameOf(params.samplers[0].name) : "";
  uint32_t required = 0;
  for (uint32_t i = 0; i < params.uniformCount; ++i)
    if (!params.uniforms[i].optional) ++required;
  const uint32_t S = params.samplerCount, U = params.uniformCount;
  const auto& constants = plan.constants;
  const uint32_t R = uint32_t(constants.size()), B = uint32_t(plan.blocks.size());
  // Only optional uniforms may be absent from the reflection. With 2 samplers and 4 uniforms, one
  // of them optional, 5 or 6 constants are accepted.
  if (R < S + required || R > S + U || B > 4) {
    KE_LOG_WARN("Render pipeline layout rejected for '{}': expected {}..{} constants, reflected {}, blocks {}",
                layoutName, S + required, S + U, R, B);
    for (uint32_t i = 0; i < std::min(R, 8u); ++i)
      KE_LOG_WARN("Render reflected constant: '{}' (type {}, array {})", constants[i].name, constants[i].type,
                  constants[i].count);
    return nullptr;
  }
  auto layout = std::make_unique<SampledPipeline>();
  bool samplerFound[kMaxSampledSamplers] = {};
  uint32_t requiredMatched = 0;
  for (uint32_t c = 0; c < R; ++c) {
    const ShaderConstant& k = constants[c];
    // Arrays are refused: every constant has to be a single element.
    if (k.count != 1) return nullptr;
    bool matched = false;
    for (uint32_t s = 0; s < S && !matched; ++s) {
      if (SampledNameOf(params.samplers[s].name) != k.name || k.type != kShaderTypeTexture) continue;
      const uint32_t type = params.samplers[s].type;
      // The sampler's type sets the texture shape the shader must have declared: type 2 demands
      // shape 7, type 3 shape 4, and other types shape 1. A reflected shape of 0 is accepted
      // without this check.
      const uint8_t demanded = type == 2 ? 7 : type == 3 ? 4 : 1;
      if (k.shape != 0 && k.shape != demanded) return nullptr;
      // Stored by the position in the pass's sampler list, not by reflection order, so that index
      // s means the same sampler in textureUnits, samplers and samplerStorages.
      layout->textureUnits[s] = k.textureUnit;
      samplerFound[s] = true;
      matched = true;
    }
    if (matched) continue;
    for (uint32_t u = 0; u < U && !matched; ++u) {
      const auto& uniform = params.uniforms[u];
      if (SampledNameOf(uniform.name) != k.name || SampledUniformType(uniform) != k.type) continue;
      // Word counts become bytes here, so 4 words give 16. The -1 marks a constant that no block
      // has claimed yet; the block loop below replaces it, and one left at -1 rejects the layout.
      layout->constants.push_back(
          {k.name, k.type, uniform.wordOffset, uniform.wordCount * 4, k.offset, -1, uniform.kind, c});
      if (!uniform.optional) ++requiredMatched;
      matched = true;
    }
    if (!matched) {
      KE_LOG_WARN("Render pipeline layout rejected for '{}': unexpected constant '{}' (type {}, array {})", layoutName,
                  k.name, k.type, k.count);
      return nullptr;
    }
  }
  // The count check above cannot tell which names were present, so each sampler and the number of
  // required uniforms are checked again. A spare optional uniform cannot make up for a missing
  // required one.
  for (uint32_t s = 0; s < S; ++s)
    if (!samplerFound[s]) return nullptr;
  if (requiredMatched != required) return nullptr;
  for (const ShaderConstantBlock& block : plan.blocks) {
    if (block.size < 1 || block.size > 4096) return nullptr;
    for (uint32_t m : block.members) {
      if (m >= R) return nullptr;
      // Only uniforms are in this list, so a block member that matched a sampler is not found and
      // rejects the layout. So does a constant claimed by two blocks, or one that runs past its
      // block's end: 16 bytes at offset 56 do not fit in 64. The sum is taken in 64 bits so that
      // it cannot wrap.
      auto it = std::find_if(layout->constants.begin(), layout->constants.end(),
                             [&](const SampledPipelineConstant& e) { return e.name == constants[m].name; });
      if (it == layout->constants.end() || it->blockBinding != -1 ||
          uint64_t(it->blockOffset) + it->byteSize > block.size)
        return nullptr;
      it->blockBinding = int32_t(block.binding);
    }
    // Two blocks on one binding number would make the binding stored in each constant ambiguous.
    for (const auto& [binding, size] : layout->blocks)
      if (binding == block.binding) return nullptr;
    layout->blocks.emplace_back(block.binding, block.size);
  }
  // A uniform outside every block has no buffer to be written to.
  for (const SampledPipelineConstant& c : layout->constants)
    if (c.blockBinding < 0) return nullptr;
  // Samplers are created last, so a layout rejected by the checks above creates none.
  for (uint32_t s = 0; s < S; ++s) {
    ResourceHandle h = CreateSampler(params.samplers[s].params, "Render immutable sampler");
    if (!h.IsValid()) return nullptr;
    // The storage has to be looked up before the handle is moved away. The layout keeps the handle
    // beside the pointer.
    layout->samplerStorages[s] = SamplerStorageOf(h);
    layout->samplers[s] = std::move(h);
  }
  return layout;
}

std::shared_ptr<const PipelineLayout> BackendWebGPU::GetPipelineLayout(const ResourceHandle& pipeline)
{
  // A handle that resolves to nothing, or to another kind of pipeline, gives null through the
  // cast.
  auto* storage = dynamic_cast<PipelineStorageWebGPU*>(PipelineStorageOf(pipeline));
  return storage ? storage->constantLayout : nullptr;
}

// ---------------------------------------------------------------------------------------
// Variants

std::shared_ptr<PipelineVariantRecord> BackendWebGPU::PipelineVariant(PipelineStorageWebGPU* storage,
                                                                      const PipelineVariantKey& key, bool& pending,
                                                                      bool synchronous)
{
  // Null has two meanings that only this flag separates: true means the pipeline is still being
  // created and is worth asking for again, false that this storage cannot be drawn as it stands.
  // It is cleared first so that every early return reports the latter.
  pending = false;
  if (!storage || storage->state != PipelineState::Ready) return nullptr;
  if (!storage->vertexLayout.valid) {
    if (ReportOnce("vertex input", storage->Name()))
      KE_LOG_ERROR("WebGPU: pipeline {} is not drawn: {}", storage->Name(),
                   storage->vertexLayout.error ? storage->vertexLayout.error : "invalid vertex input");
    return nullptr;
  }
  std::shared_ptr<PipelineVariantRecord> record;
  // The storage's own list is searched first because comparing keys is cheaper than serialising
  // the whole pipeline state into the cache key.
  for (const PipelineVariantEntry& v : storage->variants)
    if (v.key == key) {
      record = v.record;
      break;
    }
  if (!record) {
    // The subscript inserts an empty slot for a new key. The reference stays valid through
    // CreateVariant, which does not touch the cache.
    std::shared_ptr<PipelineVariantRecord>& cached = mVariantCache[MakeVariantCacheKey(*storage, key)];
    if (!cached) {
      cached = std::make_shared<PipelineVariantRecord>(*mApi, storage->Name());
      if (!CreateVariant(*storage, key, cached, synchronous)) {
        // The failed record stays in the cache, so later requests with the same state get null at
        // once instead of repeating a creation that did not work.
        cached->failed = true;
        if (ReportOnce("pipeline variant", storage->Name()))
          KE_LOG_ERROR("WebGPU: pipeline {} could not be created for its attachment formats", storage->Name());
      }
    }
    record = cached;
    // The copy spares the next request the byte key and also keeps the record's use count above 1,
    // which protects it from trimming while this storage lives.
    storage->variants.push_back(PipelineVariantEntry{key, record});
  }
  // Covers a caller that cannot wait while an asynchronous creation of the same record is still
  // under way. The pipeline is created a second time right here, and OnVariantCreated releases the
  // late one when it arrives.
  if (synchronous && !record->renderPipeline && !record->failed && !CreateVariant(*storage, key, record, true)) {
    record->failed = true;
    if (ReportOnce("pipeline variant", storage->Name()))
      KE_LOG_ERROR("WebGPU: pipeline {} could not be created for its attachment formats", storage->Name());
  }
  record->lastUsedFrame = mPresentSerial;
  if (record->failed) return nullptr;
  if (record->renderPipeline) return record;
  pending = true;
  return nullptr;
}

bool BackendWebGPU::CreateVariant(PipelineStorageWebGPU& storage, const PipelineVariantKey& key,
                                  const std::shared_ptr<PipelineVariantRecord>& record, bool synchronous)
{
  // When synchronous is false, true means only that the request was sent; the outcome reaches the
  // record through OnVariantCreated. When synchronous is true, the result is the device's verdict.
  if (!mGpuDevice) return false;
  const PipelineDescription& d = storage.Description();
  // One bit per texture ordinal: a mask of 4 marks ordinal 2 alone. Ordinals from 16 up have no
  // bit and count as filterable.
  const auto unfilterable = [&](uint32_t ordinal) { return ordinal < 16 && (key.unfilterableMask >> ordinal) & 1u; };
  std::vector<WGPUBindGroupLayoutEntry> entries;
  entries.reserve(storage.bindingLayout.entries.size());
  for (const BindingLayoutEntry& e : storage.bindingLayout.entries) {
    WGPUBindGroupLayoutEntry w;
    w.binding = e.binding;
    w.visibility = ShaderStage::Vertex | ShaderStage::Fragment;
    if (e.kind == uint8_t(BindingEntryKind::UniformBuffer)) {
      w.buffer.type = BufferBindingType::Uniform;
      w.buffer.hasDynamicOffset = e.dynamic ? 1 : 0;
      // A stated minimum lets WebGPU check the buffer's size when the bind group is made instead
      // of at each draw.
      w.buffer.minBindingSize = e.size;
    } else if (e.kind == uint8_t(BindingEntryKind::Texture)) {
      // Depth and integer kinds follow from the shader's declaration. The key's mask matters only
      // for float textures, whose filterability depends on the format bound at the draw.
      w.texture.sampleType = e.sampleKind == 1   ? TextureSampleType::Depth
                             : e.sampleKind == 2 ? TextureSampleType::Sint
                             : e.sampleKind == 3 ? TextureSampleType::Uint
                             : unfilterable(e.textureOrdinal) ? TextureSampleType::UnfilterableFloat
                                                              : TextureSampleType::Float;
      static constexpr uint32_t kDimensions[6] = {TextureViewDimension::D1,   TextureViewDimension::D2,
                                                  TextureViewDimension::D2Array, TextureViewDimension::Cube,
                                                  TextureViewDimension::CubeArray, TextureViewDimension::D3};
      w.texture.viewDimension = e.viewDimension < 6 ? kDimensions[e.viewDimension] : TextureViewDimension::D2;
    } else {
      w.sampler.type = e.sampleKind == 1                                    ? SamplerBindingType::Comparison
                       : e.sampleKind == 0 && !unfilterable(e.textureOrdinal) ? SamplerBindingType::Filtering
                                                                              : SamplerBindingType::NonFiltering;
    }
    entries.push_back(w);
  }
  // A record may come here twice, first asynchronously and then synchronously. The layouts of the
  // first pass are kept, since the pending pipeline was requested with them.
  if (!record->bindGroupLayout) {
    ScopedErrorScope scope(*mApi, mGpuDevice, fmt::format("bind group layout of {}", storage.Name()));
    WGPUBindGroupLayoutDescriptor bgl;
    bgl.label = NameView(storage.Name());
    bgl.entryCount = entries.size();
    bgl.entries = entries.empty() ? nullptr : entries.data();
    record->bindGroupLayout = mApi->DeviceCreateBindGroupLayout(mGpuDevice, &bgl);
    if (record->bindGroupLayout) {
      WGPUPipelineLayoutDescriptor pl;
      pl.label = NameView(storage.Name());
      pl.bindGroupLayoutCount = 1;
      pl.bindGroupLayouts = &record->bindGroupLayout;
      record->pipelineLayout = mApi->DeviceCreatePipelineLayout(mGpuDevice, &pl);
    }
  }
  if (!record->bindGroupLayout || !record->pipelineLayout) return false;
  const uint32_t topology = ToWGPUPrimitiveTopology(d.topology);
  if (topology == 0) {
    if (ReportOnce("topology", storage.Name()))
      KE_LOG_ERROR("WebGPU: pipeline {} uses a primitive topology WebGPU lacks (triangle fans; scene Meshes upload "
                   "theirs as triangle lists)",
                   storage.Name());
    return false;
  }

  // The descriptor refers by pointer to the depth, blend, target and fragment structures below.
  // They are declared at function level so that they last until the create calls at the end.
  WGPURenderPipelineDescriptor descriptor;
  descriptor.label = NameView(storage.Name());
  descriptor.layout = record->pipelineLayout;
  descriptor.vertex.module = storage.vertexModule;
  descriptor.vertex.bufferCount = storage.vertexLayout.layouts.size();
  descriptor.vertex.buffers = storage.vertexLayout.layouts.empty() ? nullptr : storage.vertexLayout.layouts.data();
  descriptor.primitive.topology = topology;
  descriptor.primitive.stripIndexFormat = key.stripIndexFormat;
  // The engine's vertex stages reach WebGPU with clip-space y negated (GL's rows in every
  // target), which turns the winding: GL's counter-clockwise front is clockwise here.
  descriptor.primitive.frontFace = d.frontFace == GfxFrontFaceWinding::Clockwise ? FrontFace::CCW : FrontFace::CW;
  descriptor.primitive.cullMode = ToWGPUCullMode(d.cullMode);
  WGPUDepthStencilState depth;
  if (key.depthFormat != 0) {
    depth.format = key.depthFormat;
    // As in GL, switching the depth test off also stops depth writes: with the test off and
    // depthWrite set, nothing is written and every fragment passes.
    depth.depthWriteEnabled = d.depthTestEnable && d.depthWrite ? OptionalBool::True : OptionalBool::False;
    depth.depthCompare = d.depthTestEnable ? ToWGPUCompareFunction(d.depthCompare) : CompareFunction::Always;
    // Stencil state counts only for formats that have a stencil part. For others WebGPU demands
    // the neutral state set in the other branch, or it refuses the pipeline.
    const bool stencil = d.stencilEnable && (key.depthFormat == TextureFormat::Depth24PlusStencil8 ||
                                             key.depthFormat == TextureFormat::Depth32FloatStencil8);
    if (stencil) {
      const auto face = [](const StencilParams& p) {
        return WGPUStencilFaceState{ToWGPUCompareFunction(p.compareOp), ToWGPUStencilOperation(p.failOp),
                                    ToWGPUStencilOperation(p.depthFailOp), ToWGPUStencilOperation(p.passOp)};
      };
      depth.stencilFront = face(d.stencilFront);
      depth.stencilBack = face(d.stencilBack);
      // WebGPU has one read mask and one write mask for both faces, so the front face's values
      // serve and the back face's play no part.
      depth.stencilReadMask = d.stencilFront.compareMask;
      depth.stencilWriteMask = d.stencilFront.writeMask;
    } else {
      const WGPUStencilFaceState keep{CompareFunction::Always, StencilOperation::Keep, StencilOperation::Keep,
                                      StencilOperation::Keep};
      depth.stencilFront = depth.stencilBack = keep;
      depth.stencilReadMask = depth.stencilWriteMask = 0xFFFFFFFFu;
    }
    if (d.depthBiasEnable) {
      // WebGPU takes the constant bias as an integer, so a fraction is cut off: 1.75 becomes 1.
      depth.depthBias = int32_t(d.depthBiasConstant);
      depth.depthBiasSlopeScale = d.depthBiasSlopeScale;
      depth.depthBiasClamp = d.depthBiasClamp;
    }
    descriptor.depthStencil = &depth;
  }
  // A sample count of 0 is taken as 1, the smallest WebGPU accepts.
  descriptor.multisample.count = std::max(key.sampleCount, 1u);

  WGPUBlendState blend;
  blend.color = {ToWGPUBlendOperation(d.blend.colorOp), ToWGPUBlendFactor(d.blend.srcColorFactor),
                 ToWGPUBlendFactor(d.blend.dstColorFactor)};
  blend.alpha = {ToWGPUBlendOperation(d.blend.alphaOp), ToWGPUBlendFactor(d.blend.srcAlphaFactor),
                 ToWGPUBlendFactor(d.blend.dstAlphaFactor)};
  WGPUColorTargetState targets[4];
  size_t targetCount = 0;
  // The count reaches to the highest slot in use, not the number of slots used. With formats in
  // slots 0 and 2 it is 3, and slot 1 stays in the array as a gap with format 0, so shader output
  // locations keep their numbers.
  for (size_t i = 0; i < 4; ++i)
    if (key.colorFormats[i] != 0) targetCount = i + 1;
  for (size_t i = 0; i < targetCount; ++i) {
    targets[i].format = key.colorFormats[i];
    // Bits 3 to 6 of the flags switch targets 0 to 3, so target 2 is bit 5. Without its bit a
    // target keeps the structure's default write mask and has no blend state assigned.
    if (key.colorFormats[i] != 0 && (d.flags >> (3 + i)) & 1u) {
      targets[i].writeMask = (d.blend.writeRed ? ColorWriteMask::Red : 0) |
                             (d.blend.writeGreen ? ColorWriteMask::Green : 0) |
                             (d.blend.writeBlue ? ColorWriteMask::Blue : 0) |
                             (d.blend.writeAlpha ? ColorWriteMask::Alpha : 0);
      targets[i].blend = d.blend.enabled ? &blend : nullptr;
    }
  }
  WGPUFragmentState fragment;
  fragment.module = storage.fragmentModule;
  fragment.targetCount = targetCount;
  fragment.targets = targetCount ? targets : nullptr;
  // The fragment stage is set even without colour targets, so a depth-only pass still runs its
  // shader, which may discard.
  descriptor.fragment = &fragment;

  if (!synchronous) {
    WGPUCreateRenderPipelineAsyncCallbackInfo info;
    info.mode = CallbackMode::AllowProcessEvents;
    info.callback = &BackendWebGPU::OnVariantCreated;
    // The request owns a reference of its own on the heap, so the record outlives the storage and
    // the cache entry if they go first. OnVariantCreated takes it back and deletes it.
    info.userdata1 = new std::shared_ptr<PipelineVariantRecord>(record);
    mApi->DeviceCreateRenderPipelineAsync(mGpuDevice, &descriptor, info);
    return true;
  }
  ScopedErrorScope scope(*mApi, mGpuDevice, fmt::format("render pipeline of {}", storage.Name()));
  WGPURenderPipeline pipeline = mApi->DeviceCreateRenderPipeline(mGpuDevice, &descriptor);
  // An error object is no pipeline: the scope's verdict decides.
  if (!scope.CloseAndWait(mInstance) && pipeline) {
    mApi->RenderPipelineRelease(pipeline);
    pipeline = nullptr;
  }
  if (pipeline) {
    // A pipeline already in the record is released before it is replaced, or its reference would
    // leak.
    if (record->renderPipeline) mApi->RenderPipelineRelease(record->renderPipeline);
    record->renderPipeline = pipeline;
  }
  return pipeline != nullptr;
}

void BackendWebGPU::OnVariantCreated(uint32_t status, WGPURenderPipeline pipeline, WGPUStringView message,
                                     void* userdata, void*)
{
  if (!userdata) return;
  // Takes back the reference allocated in CreateVariant, so each return below frees it.
  std::unique_ptr<std::shared_ptr<PipelineVariantRecord>> held(
      static_cast<std::shared_ptr<PipelineVariantRecord>*>(userdata));
  PipelineVariantRecord& record = **held;
  // A synchronous creation got there first and its pipeline may already be in use, so the late one
  // is released and the record stays as it is.
  if (record.renderPipeline) {
    if (pipeline) record.api.RenderPipelineRelease(pipeline);
    return;
  }
  if (pipeline && status == CreatePipelineAsyncStatus::Success) {
    record.renderPipeline = pipeline;
    return;
  }
  if (pipeline) record.api.RenderPipelineRelease(pipeline);
  // From now on PipelineVariant returns null with pending false for this record. A cancelled
  // request is marked the same way but not logged, as it says nothing about the pipeline itself.
  record.failed = true;
  if (status != CreatePipelineAsyncStatus::CallbackCancelled)
    KE_LOG_ERROR("WebGPU: pipeline {} could not be created for its attachment formats: {}", record.label,
                 StringFromView(message));
}

} // namespace ke::render
