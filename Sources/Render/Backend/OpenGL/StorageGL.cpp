// Shader, pipeline and render-target storage of the GL backend, and the support routines
// they share (pipeline layouts, draw-buffer selection, scratch bytes, extension lists).
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/FullscreenPipeline.h"
#include "Render/Backend/Common/ShaderFailureReport.h"
#include "Render/Backend/Common/ShaderSourceSet.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/OpenGL/ShaderCheckGL.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <utility>

namespace ke::render {

namespace {

// A reference to the table rather than a copy, so entry points filled in after this line runs are
// still seen through gl.
const GLEntryPointTable& gl = GLEntryPoints;

// Relies on the numeric order of PixelFormat: the values 11 to 15, both ends included, count as
// depth. Inserting a format before or inside that range shifts the answer without a compile error.
bool IsDepthFormat(PixelFormat f) { return uint32_t(f) >= 11 && uint32_t(f) <= 15; }

// Switches on the raw enum value, so the numbering of PrimitiveTopology matters here. A value
// outside 0 to 4 draws as triangles rather than failing.
uint32_t TopologyMode(PrimitiveTopology t)
{
  switch (uint32_t(t)) {
    case 0: return GL_POINTS;
    case 1: return GL_LINE_STRIP;
    case 2: return GL_LINES;
    case 3: return GL_TRIANGLE_STRIP;
    case 4: return GL_TRIANGLE_FAN;
    default: return GL_TRIANGLES;
  }
}

// The binding tables' limits: 512 constants, 64 texture bindings below slot 64, 32 blocks
// whose index lists name existing constants.
}  // namespace

// ---------------------------------------------------------------------------------------
// Storage objects

ShaderGL::ShaderGL(BackendGL& backend, ShaderType stage, const char* name, uint32_t glName)
    : ShaderBase(backend, stage, name), mGL(backend), mGLName(glName), mStage(stage)
{
}
// An adopted object leaves its GL name alone here. Otherwise the backend deletes it, which makes
// the destructor the normal cleanup path, also when creation is abandoned halfway.
ShaderGL::~ShaderGL()
{
  if (!mAdopted) mGL.ReleaseShaderStorage(*this);
}

// Takes over a framebuffer name that already exists; nothing is attached yet. Once this object is
// built, dropping it releases the framebuffer, and the failure paths of CreateRenderTargetStorage
// depend on that.
RenderTargetGL::RenderTargetGL(BackendGL& backend, const RenderTargetStorageDescription& description,
                               const std::vector<TextureBase*>& textures, const char* name, uint32_t framebuffer)
    : RenderTargetBase(backend, description, textures, name), mGL(backend), mFramebuffer(framebuffer)
{
}
RenderTargetGL::~RenderTargetGL()
{
  if (!mAdopted) mGL.ReleaseRenderTargetStorage(*this);
}
bool RenderTargetGL::Resize(uint32_t width, uint32_t height) { return mGL.ResizeRenderTarget(*this, width, height); }

// Takes over the caller's program reference, so the program stays referenced for as long as the
// pipeline lives. The target is kept as a plain pointer next to it.
PipelineGL::PipelineGL(BackendGL& backend, const PipelineDescription& description, ShaderGL* vertex,
                       ShaderGL* fragment, RenderTargetGL* target, const char* name, ResourceRef program)
    : PipelineBase(backend, description, vertex, fragment, target, name), mGL(backend), mTarget(target),
      mProgram(std::move(program))
{
}
PipelineGL::~PipelineGL() = default;
// Ownership moves to the pipeline, and a layout set earlier is destroyed.
void PipelineGL::SetSampledLayout(std::unique_ptr<SampledPipelineLayout> layout) { mSampled = std::move(layout); }

void BackendGL::ReleaseShaderStorage(ShaderGL& shader)
{
  // Swapping the name for 0 before the delete makes a second release do nothing, so an explicit
  // release followed by the destructor deletes the shader once.
  const uint32_t name = std::exchange(shader.mGLName, 0);
  if (name) gl.glDeleteShader(name);
}

void BackendGL::ReleaseRenderTargetStorage(RenderTargetGL& target)
{
  // The name is cleared first, so a repeated release returns at the next line.
  const uint32_t name = std::exchange(target.mFramebuffer, 0);
  if (!name) return;
  // Every record of this framebuffer goes before the GL delete. GL may hand the same name out
  // again, and a stale map entry would then lead to a destroyed target.
  mFramebuffers.erase(name);
  // The memo compares target addresses, and a later target can be allocated at this one's address,
  // so the memo must not survive it.
  if (mDrawMemo.target == &target) mDrawMemo.valid = false;
  // Deleting a bound framebuffer makes GL fall back to binding 0. If the shadow kept the old name,
  // binding a new framebuffer that reuses it would be skipped as already done.
  mStateCache.ForgetFramebuffer(name);
  gl.glDeleteFramebuffers(1, &name);
}

// ---------------------------------------------------------------------------------------
// Shaders

std::unique_ptr<ShaderBase> BackendGL::CreateShaderStorage(const ShaderDescription& description, const char* source,
                                                           uint64_t length, const char* name)
{
  // Everything below issues GL calls, which need the thread that has the context; other threads
  // get null.
  if (RefuseOffOwner()) return nullptr;
  if (!source || length == 0 || length > uint64_t(INT32_MAX)) return nullptr;
  const char* label = name ? name : "";
  // Servers can stream shader text: cap its size and refuse NUL bytes before any GL call.
  if (length > kMaxShaderSourceBytes) {
    KE_LOG_ERROR("BackendGL::CreateShaderStorage: shader {} has {} bytes of source, more than the {} allowed", label,
                 length, kMaxShaderSourceBytes);
    return nullptr;
  }
  // The pieces go to glShaderSource without lengths, so each ends at its first NUL. A NUL inside
  // the source would silently cut off the rest of the shader.
  if (memchr(source, 0, size_t(length))) {
    KE_LOG_ERROR("BackendGL::CreateShaderStorage: shader {} source holds a NUL byte", label);
    return nullptr;
  }
  const ShaderType stage = description.stage;
  const uint32_t type = GLShaderType(stage);
  if (!type) {
    KE_LOG_ERROR("shader type '{}' not supported", ShaderStageToString(stage));
    return nullptr;
  }
  const GLuint shader = gl.glCreateShader(type);
  if (!shader) return nullptr;
  SetObjectLabel(GLObjectLabelKind::Shader, shader, name);
  // The caller passes a pointer and a length, with no promise of a terminator. The copy supplies
  // the NUL that the piece list needs and stays alive until the compile is done.
  const std::string text(source, size_t(length));
  // Entry 2 of the shader-source set, the platform preamble; empty without a set.
  const std::shared_ptr<const ShaderSourceSet> sourceSet = CurrentShaderSet();
  // Copied out of the set, so the pointer placed in the piece lists stays valid until this
  // function returns.
  const std::string setEntry = sourceSet ? sourceSet->texts[ShaderSourceSet::kPlatformPreamble] : std::string();
  const bool desktop = IsDesktopGL();
  // An extra check on desktop when debug output is on: the same text is also parsed as two ES
  // versions. A failure is only logged and does not stop the shader from being created.
  if (desktop && Options().debugOutputLevel > 0) {
    for (const char* version : {"#version 300 es\n", "#version 320 es\n"}) {
      const char* pieces[] = {version, "", "#define KE_SHADER_GLES\n", ShaderStageDefine(stage),
                              mCapabilities.clampToBorder ? "#define KE_FEATURE_CLAMP_TO_BORDER 1\n"
                                                          : "#define KE_FEATURE_CLAMP_TO_BORDER 0\n",
                              setEntry.c_str(), text.c_str()};
      std::string error;
      // In the message below, version[10] is the middle digit of the number: "#version " fills
      // indices 0 to 8, so index 10 is '0' for 300 and '2' for 320.
      if (!ValidateShader(error, stage, pieces, 7))
        KE_LOG_ERROR("Failed to validate {} shader {} for gles lang {}: '{}'", ShaderStageToString(stage), label,
                     version[10] == '0' ? "300" : "320", error);
    }
  }
  // The order matters. GLSL wants the version before everything else and extension directives
  // before ordinary code, and the defines must precede the preamble and body that may test them.
  // Unused entries are empty strings, so the count stays 10 for both the validator and the driver.
  const char* pieces[10] = {
      mShaderHeader.c_str(),
      desktop ? "#extension GL_ARB_separate_shader_objects : enable\n" : "",
      desktop && HasExtension("GL_ARB_shading_language_packing")
          ? "#extension GL_ARB_shading_language_packing : require\n"
          : "",
      mCapabilities.includeDirectives ? "#extension GL_ARB_shading_language_include : enable\n#extension "
                                        "GL_GOOGLE_include_directive : enable\n#extension "
                                        "GL_GOOGLE_cpp_style_line_directive : enable\n"
                                      : "",
      mCapabilities.fp64 ? "#extension GL_ARB_gpu_shader_fp64 : enable\n#extension GL_ARB_vertex_attrib_64bit : "
                           "enable\n"
                         : "",
      IsES() ? "#define KE_SHADER_GLES\n" : "#define KE_SHADER_GL\n",
      ShaderStageDefine(stage),
      mCapabilities.clampToBorder ? "#define KE_FEATURE_CLAMP_TO_BORDER 1\n" : "#define KE_FEATURE_CLAMP_TO_BORDER 0\n",
      setEntry.c_str(),
      text.c_str()};
  // The driver sees only text that glslang parsed as this stage.
  std::string parseError;
  // The GL shader already exists but no ShaderGL owns it yet, so each failure from here to the
  // construction of the storage has to delete it by hand.
  if (!ValidateShader(parseError, stage, pieces, 10)) {
    gl.glDeleteShader(shader);
    KE_LOG_ERROR("BackendGL::CreateShaderStorage: {} shader {} refused before the driver: '{}'",
                 ShaderStageToString(stage), label, parseError);
    // The driver would have refused it too: the shader failure list shows it either way.
    ReportShaderFailure(label, ShaderStageToString(stage), parseError.c_str());
    return nullptr;
  }
  gl.glShaderSource(shader, 10, pieces, nullptr);
  gl.glCompileShader(shader);
  GLint ok = 0;
  gl.glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (ok != GL_TRUE) {
    GLint n = 0;
    gl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &n);
    // A driver may report a log length of 0. Asking for at least one byte keeps the buffer usable
    // and leaves an empty, terminated log.
    std::string log(size_t(std::max(n, 1)), '\0');
    gl.glGetShaderInfoLog(shader, GLsizei(log.size()), nullptr, log.data());
    // The reported length includes the terminator, so the string is cut at the first NUL to keep
    // padding out of the log line and the failure report.
    log.resize(strlen(log.c_str()));
    gl.glDeleteShader(shader);
    KE_LOG_ERROR("Failed to compile {} shader {}: '{}'", ShaderStageToString(stage), label, log);
    ReportShaderFailure(label, ShaderStageToString(stage), log.c_str());
    return nullptr;
  }
  // From here the ShaderGL owns the GL name, and its destructor deletes it.
  auto storage = std::make_unique<ShaderGL>(*this, stage, name, shader);
  // Keeps the full text that was compiled, header, extensions and defines included, not just the
  // caller's source.
  for (const char* p : pieces) storage->mSource += p;
  return storage;
}

// ---------------------------------------------------------------------------------------
// Pipelines

std::unique_ptr<PipelineBase> BackendGL::CreatePipelineStorage(const PipelineDescription& description,
                                                               const char* name,
                                                               const SampledPipelineRequest* request)
{
  // Exactly two shader slots are required, vertex first and fragment second, though either handle
  // may be zero.
  if (!IsRenderOwnerThread() || description.shaders.size() != 2) return nullptr;
  // Turns a handle into its storage, or null. A zero id is no resource, and an id with just one
  // 32-bit half zero is malformed: 0x0000000100000000 is refused. If the entry is still pending,
  // the queue is drained first so that the lookup sees the result of the queued creation.
  auto lookup = [&](const ResourceHandle& h, BackendHandleTable& table) -> ResourceStorage* {
    const uint64_t id = h.GetId();
    if (id == 0) return nullptr;
    if (((id & 0xFFFFFFFFu) == 0) != ((id >> 32) == 0)) return nullptr;
    if (table.Owns(h) && table.GetState(id) == uint32_t(ResourceEntryState::Pending)) DrainPendingQueue();
    return table.StorageOf(h);
  };
  // A zero handle leaves its stage null and creation goes on, while a handle that is set but does
  // not resolve to a ShaderGL fails the whole pipeline. The dynamic_cast also catches storage of
  // another kind.
  ShaderGL* shaders[2] = {};
  for (int i = 0; i < 2; ++i) {
    const ResourceHandle& h = description.shaders[size_t(i)];
    if (!h.GetId()) continue;
    shaders[i] = dynamic_cast<ShaderGL*>(lookup(h, ShaderTable()));
    if (!shaders[i]) return nullptr;
  }
  // No target handle means the pipeline is built without a target of its own; a handle that fails
  // to resolve is an error, not a fallback to that case.
  RenderTargetGL* target = nullptr;
  if (description.renderTarget.GetId()) {
    target = dynamic_cast<RenderTargetGL*>(lookup(description.renderTarget, RenderTargetTable()));
    if (!target) return nullptr;
  }
  for (const PipelineVertexStream& s : description.vertexStreams)
    if (s.attributes.empty()) return nullptr;
  std::unique_ptr<PipelineBase> storage = CreatePipelineStorageFrom(description, shaders[0], shaders[1], target, name);
  // Without a request, or with effect kind 0, the pipeline is complete as it stands.
  if (!storage || !request || request->effectKind == 0) return storage;
  // An effect pipeline whose program does not fit its kind is never created.
  auto* pipeline = static_cast<PipelineGL*>(storage.get());
  // On a null layout the pipeline built above is destroyed on return, which also drops its program
  // reference.
  std::unique_ptr<SampledPipelineLayout> layout = draw_bridge::PrepareSampledPipelineGL(*this, *pipeline, request->params);
  if (!layout) return nullptr;
  pipeline->SetSampledLayout(std::move(layout));
  return storage;
}

std::unique_ptr<PipelineBase> BackendGL::CreatePipelineStorageFrom(const PipelineDescription& description,
                                                                   ShaderGL* vertex, ShaderGL* fragment,
                                                                   RenderTargetGL* target, const char* name)
{
  const char* label = name ? name : "";
  // The reference held in program keeps record valid. It is moved into the pipeline only after the
  // layout has been built from record.
  ResourceRef program = mPrograms->Acquire(vertex, fragment, name);
  auto* record = static_cast<ShaderProgramGL*>(program.GetStorage());
  // A program without source reflection must be finalized now, because the layout below reads its
  // constant and block tables. The state is tested last so that a failure during finalizing is
  // seen as well.
  if (!record || (!record->SourceReflection() && !mPrograms->EnsureFinalized(*record)) ||
      record->State() == ProgramState::Failed) {
    KE_LOG_ERROR("Failed to create shader program for pipeline {}", label);
    return nullptr;
  }
  std::shared_ptr<const PipelineLayout> layout = BuildPipelineLayout(*record, description.flags);
  if (!layout) return nullptr;
  auto pipeline = std::make_unique<PipelineGL>(*this, description, vertex, fragment, target, name, std::move(program));
  pipeline->mLayout = std::move(layout);
  // With no target these are the default framebuffer's attachments. Bits 2 and 4 are the depth
  // attachments, 4 being the one with stencil, and 8, 16, 32 and 64 are colour.
  const uint64_t attachments = AttachmentSetOf(target);
  PipelineFixedStateGL& f = pipeline->mFixed;
  f.polygonOffsetFill = description.depthBiasEnable != 0;
  // Slope scale goes in the factor slot and the constant in the units slot; the clamp sits in the
  // middle slot, which GL does not use.
  f.depthBias = {description.depthBiasSlopeScale, description.depthBiasClamp, description.depthBiasConstant};
  f.cullMode = description.cullMode;
  f.frontFace = description.frontFace;
  const PipelineBlendState& b = description.blend;
  f.blendEnable = b.enabled != 0;
  f.colorWriteMask = {uint8_t(b.writeRed != 0), uint8_t(b.writeGreen != 0), uint8_t(b.writeBlue != 0),
                      uint8_t(b.writeAlpha != 0)};
  f.srcColorBlendFactor = b.srcColorFactor;
  f.dstColorBlendFactor = b.dstColorFactor;
  f.colorBlendOp = b.colorOp;
  f.srcAlphaBlendFactor = b.srcAlphaFactor;
  f.dstAlphaBlendFactor = b.dstAlphaFactor;
  f.alphaBlendOp = b.alphaOp;
  f.blendConstants = b.constants;
  // Depth testing needs a depth attachment of either kind. For a target with mask 0x0A, 0x0A & 6
  // is 2, so the test stays on, while 0x0A & 4 is 0, so the stencil test below goes off.
  f.depthTestEnable = description.depthTestEnable != 0 && (attachments & 6) != 0;
  f.depthWriteEnable = description.depthWrite != 0;
  f.depthCompareOp = description.depthCompare;
  // A pipeline named without a target draws into whichever the pass binds (the stencil-masked
  // fullscreen passes draw into a target with the source's depth-stencil), so the window's
  // attachments do not decide its stencil test; GL passes the test where there is no stencil.
  f.stencilTestEnable = description.stencilEnable != 0 && (!target || (attachments & 4) != 0);
  f.frontBufferStencilParams = description.stencilFront;
  f.backBufferStencilParams = description.stencilBack;
  // Colour goes to the targets the pipeline writes, among those its target has.
  pipeline->mColorMask = attachments & description.flags & kPipelineColorWriteBits;
  pipeline->mMode = TopologyMode(description.topology);
  return pipeline;
}

std::shared_ptr<const PipelineLayout> BackendGL::BuildPipelineLayout(const ShaderProgramGL& program, uint64_t word)
{
  // With a source reflection the program's tables already follow it (populated, then
  // aligned); either way the tables are checked as the binding plan they describe.
  ShaderBindingPlan plan;
  plan.pipelineId = word;
  // Marks which constants belong to a block; those left at 0 are standalone uniforms. Member
  // indices past the constant table are ignored here and still reach the plan below, where
  // ValidateBindingPlan sees them.
  std::vector<uint8_t> inBlock(program.Constants().size(), 0);
  for (const ProgramBlock& b : program.Blocks())
    for (uint32_t m : b.members)
      if (m < inBlock.size()) inBlock[m] = 1;
  auto layout = std::make_shared<PipelineLayout>();
  layout->pipelineWord = word;
  // The flag word's low byte: bit 3 (colour writes to target 0) makes a counted draw a
  // colour draw in the capture statistics.
  layout->flags = uint8_t(word & 0xFF);
  // Every program constant adds one entry to both lists, in program order. Block members refer to
  // constants by index, so skipping or reordering an entry would make them point at the wrong
  // constant.
  for (size_t i = 0; i < program.Constants().size(); ++i) {
    const ProgramConstant& c = program.Constants()[i];
    PipelineConstant p;
    p.name = c.name;
    p.type = uint32_t(c.dataType);
    p.arrayCount = c.arraySize;
    // A negative offset is stored as 0, since the field is unsigned and -1 would become a huge
    // offset.
    p.offset = uint32_t(std::max(c.offset, 0));
    p.baseSlot = c.dataType == ShaderDataType(40) && c.location >= 0 ? uint32_t(c.location) : 0;
    p.used = 1;
    ShaderConstant& sc = plan.constants.emplace_back();
    sc.name = p.name;
    sc.type = p.type;
    // The plan counts elements, so an array size of 0 becomes 1 there, while the layout keeps the
    // program's own value.
    sc.count = std::max(p.arrayCount, 1);
    // Only block members have a meaningful offset in the plan; standalone constants get 0 whatever
    // the program reports.
    sc.offset = inBlock[i] ? p.offset : 0;
    sc.textureUnit = p.baseSlot;
    sc.standalone = inBlock[i] ? 0 : 1;
    // Comes last because p is moved from; the plan entry has already copied what it needs.
    layout->constants.push_back(std::move(p));
  }
  for (const ProgramBlock& b : program.Blocks()) {
    PipelineConstantBlock p;
    p.name = b.name;
    p.size = b.dataSize;
    p.bindingSlot = b.binding;
    p.blockId = b.layoutId;
    p.updateFrequency = b.updateFrequency;
    for (uint32_t m : b.members) p.constantIndices.push_back(int32_t(m));
    plan.blocks.push_back({b.name, b.dataSize, b.binding, b.layoutId, b.updateFrequency, b.members});
    layout->blocks.push_back(std::move(p));
  }
  // The plan exists only for this check. If it is refused, the finished layout is dropped and
  // pipeline creation fails with it.
  if (!ValidateBindingPlan(plan)) return nullptr;
  return layout;
}

// Gives null for a handle that does not resolve to a GL pipeline. The shared pointer keeps the
// layout alive even if the pipeline is destroyed while the caller uses it.
std::shared_ptr<const PipelineLayout> BackendGL::GetPipelineLayout(const ResourceHandle& pipeline)
{
  auto* p = dynamic_cast<PipelineGL*>(PipelineStorageOf(pipeline));
  return p ? p->Layout() : nullptr;
}

// ---------------------------------------------------------------------------------------
// Render targets

bool BackendGL::AttachRenderTarget(RenderTargetGL& target, const std::vector<TextureBase*>& textures,
                                   const uint32_t* mipLevels, const uint32_t* layers, bool multiview)
{
  // The attach calls act on whatever is bound to GL_FRAMEBUFFER. The binding is left in place on
  // return, and CreateRenderTargetStorage relies on that for its completeness check.
  mStateCache.BindFramebuffer(kGLBothFramebuffersMask, target.mFramebuffer);
  size_t i = 0;
  // Visits the set bits from lowest to highest, one texture per bit. For mask 0x1A, textures[0]
  // goes to bit 2, textures[1] to 8 and textures[2] to 16, so the caller must pass textures,
  // levels and layers in ascending bit order.
  for (uint64_t bits = target.Description().attachmentMask; bits; bits &= bits - 1, ++i) {
    const uint64_t bit = bits & (~bits + 1);
    auto* t = static_cast<TextureGL*>(textures[i]);
    const TextureDescription& d = t->Description();
    const uint32_t point = GLAttachmentPoint(bit);
    const uint32_t level = mipLevels ? mipLevels[i] : 0;
    const uint32_t layer = layers ? layers[i] : 0;
    // The slices of a 3D texture shrink with the mip level: depth 16 at level 2 leaves 4. Array
    // layers do not, so other types use their layer count as it is.
    const uint32_t layerCount =
        d.type == TextureType::Texture3D ? std::max(d.depth >> level, 1u) : std::max(d.layers, 1u);
    RenderTargetAttachment* record = target.MutableAttachment(i);
    record->mipLevel = level;
    record->firstLayer = layer;
    record->multiview = multiview ? 1 : 0;
    if (multiview) {
      // The entry point is null where the multiview extension is absent. Returning false makes the
      // caller drop the half-attached target.
      if (!gl.glFramebufferTextureMultiviewOVR) return false;
      record->layered = 1, record->layerCount = layerCount;
      gl.glFramebufferTextureMultiviewOVR(GL_FRAMEBUFFER, point, t->GLName(), GLint(level), 0, GLsizei(layerCount));
      continue;
    }
    const bool flat = d.type == TextureType::Texture1D || d.type == TextureType::Texture2D;
    // Given layers, or a plain 1D or 2D texture, one image is attached. For a cube the layer picks
    // the face, counted from positive X, so layer 3 is negative Y. Without layers, other types
    // attach the whole level as a layered image.
    if (layers || flat) {
      record->layered = 0, record->layerCount = 1;
      if (d.type == TextureType::Texture1D)
        gl.glFramebufferTexture1D(GL_FRAMEBUFFER, point, GL_TEXTURE_1D, t->GLName(), GLint(level));
      else if (d.type == TextureType::Texture2D)
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, point, GL_TEXTURE_2D, t->GLName(), GLint(level));
      else if (d.type == TextureType::TextureCube)
        gl.glFramebufferTexture2D(GL_FRAMEBUFFER, point, GL_TEXTURE_CUBE_MAP_POSITIVE_X + layer, t->GLName(),
                                  GLint(level));
      else
        gl.glFramebufferTextureLayer(GL_FRAMEBUFFER, point, t->GLName(), GLint(level), GLint(layer));
    } else {
      record->layered = 1, record->layerCount = layerCount;
      gl.glFramebufferTexture(GL_FRAMEBUFFER, point, t->GLName(), GLint(level));
    }
  }
  return true;
}

std::unique_ptr<RenderTargetBase> BackendGL::CreateRenderTargetStorage(const RenderTargetStorageDescription& description,
                                                                       const std::vector<TextureBase*>& textures,
                                                                       const char* name, const uint32_t* mipLevels,
                                                                       const uint32_t* layers, bool multiview)
{
  if (RefuseOffOwner()) return nullptr;
  const uint64_t mask = description.attachmentMask;
  // Multiview covers a range of layers by itself, so it cannot be combined with chosen layers.
  if (!description.width || !description.height || !mask || (multiview && layers)) return nullptr;
  // Only bits 2 to 64 are attachment bits, hence 0x7E. Each set bit uses up one texture: 0x1A
  // needs at least three.
  if ((mask & ~uint64_t(0x7E)) != 0 || textures.size() < size_t(std::popcount(mask))) return nullptr;
  size_t i = 0;
  for (uint64_t bits = mask; bits; bits &= bits - 1, ++i) {
    TextureBase* t = textures[i];
    // This check is what allows AttachRenderTarget to cast to TextureGL without testing; a texture
    // from another backend must not get that far.
    if (!t || &t->Backend() != this || !dynamic_cast<TextureGL*>(t)) return nullptr;
    const TextureDescription& d = t->Description();
    const uint32_t level = mipLevels ? mipLevels[i] : 0;
    // Level 32 and above is refused separately because shifting a 32-bit size by 32 or more is
    // undefined.
    if (level >= d.levelCount || level >= 32) return nullptr;
    const uint32_t limit =
        d.type == TextureType::Texture3D ? std::max(d.depth >> level, 1u) : std::max(d.layers, 1u);
    if (layers && layers[i] >= limit) return nullptr;
  }
  GLuint framebuffer = 0;
  gl.glGenFramebuffers(1, &framebuffer);
  if (!framebuffer) return nullptr;
  // The target owns the framebuffer from here, so the failure returns below delete it through the
  // destructor.
  auto target = std::make_unique<RenderTargetGL>(*this, description, textures, name, framebuffer);
  SetObjectLabel(GLObjectLabelKind::Framebuffer, framebuffer, name);
  if (!AttachRenderTarget(*target, textures, mipLevels, layers, multiview)) return nullptr;
  // An incomplete framebuffer draws nothing: refuse it rather than hand out a dead target.
  const GLenum status = gl.glCheckFramebufferStatus(GL_FRAMEBUFFER);
  if (status != GL_FRAMEBUFFER_COMPLETE) {
    KE_LOG_ERROR("BackendGL::CreateRenderTargetStorage: framebuffer of {} is incomplete (0x{:X})", name ? name : "",
                 uint32_t(status));
    return nullptr;
  }
  // Registered only once the framebuffer is known to be complete. The map holds a plain pointer,
  // which ReleaseRenderTargetStorage removes.
  mFramebuffers[framebuffer] = target.get();
  return target;
}

std::unique_ptr<RenderTargetBase> BackendGL::CreateRenderTargetViews(const RenderTargetDescription& description,
                                                                     const std::vector<ResourceHandle>& handles,
                                                                     const char* name)
{
  // Every refusal is a null result without a message.
  if (!IsRenderOwnerThread()) return nullptr;
  const auto& views = description.attachments;
  if (!description.width || !description.height || views.empty() || views.size() != handles.size()) return nullptr;
  uint64_t mask = 0;
  struct View
  {
    uint64_t bit;
    TextureBase* texture;
    uint32_t level;
    uint32_t layer;
  };
  std::vector<View> list;
  for (size_t i = 0; i < views.size(); ++i) {
    const uint64_t bit = views[i].attachmentBit;
    // Each view names one bit from 2 to 64, and no bit twice. A value of 6 fails because 6 & 5 is
    // 4, not 0.
    if (bit < 2 || bit > 64 || (bit & (bit - 1)) != 0 || (mask & bit)) return nullptr;
    const ResourceHandle& h = handles[i];
    if (!ResourceHandle::IsIdValid(h.GetId())) return nullptr;
    // A texture whose creation is still queued is finished first, so that the storage lookup below
    // can find it.
    if (TextureTable().Owns(h) && TextureTable().GetState(h.GetId()) == uint32_t(ResourceEntryState::Pending))
      DrainPendingQueue();
    TextureBase* t = TextureStorageOf(h);
    if (!t) return nullptr;
    const TextureDescription& d = t->Description();
    const uint32_t level = views[i].level; // a face target of a prefiltered cube draws into its level
    const uint32_t layer = views[i].layer;
    // Number of layers a view can choose from: six faces for a cube, the slices left at this level
    // for a 3D texture. A level of 32 or more yields 0 there, which avoids the undefined shift and
    // is refused just below.
    const uint32_t limit = d.type == TextureType::TextureCube ? 6u
                           : d.type == TextureType::Texture3D ? (level >= 32 ? 0u : std::max(d.depth >> level, 1u))
                                                              : std::max(d.layers, 1u);
    if (level >= d.levelCount || level >= 32 || layer >= limit || layer > uint32_t(INT32_MAX)) return nullptr;
    // The target's size must equal the size of the chosen level: a 1024x512 texture at level 3
    // fits only a 128x64 target.
    if (std::max(d.width >> level, 1u) != description.width || std::max(d.height >> level, 1u) != description.height)
      return nullptr;
    // Depth formats go only to bits 2 and 4 and colour formats only to the others. The next check
    // splits the depth bits: 4 needs one of the two stencil formats, 2 a depth format without
    // stencil.
    const bool depthBit = bit == 2 || bit == 4;
    if (depthBit != IsDepthFormat(d.format)) return nullptr;
    const bool stencilFormat = d.format == PixelFormat::Depth24Stencil8 || d.format == PixelFormat::Depth32Stencil8X24;
    if (depthBit && (bit == 4) != stencilFormat) return nullptr;
    mask |= bit;
    list.push_back({bit, t, level, layer});
  }
  // A target has one depth attachment, either with stencil or without.
  if ((mask & 2) && (mask & 4)) return nullptr;
  // Views may arrive in any order, but the storage code pairs textures with mask bits from the
  // lowest up. Without the sort, a list with colour first would attach the colour texture as
  // depth.
  std::sort(list.begin(), list.end(), [](const View& a, const View& b) { return a.bit < b.bit; });
  std::vector<TextureBase*> textures;
  std::vector<uint32_t> levels, layers;
  for (const View& v : list) textures.push_back(v.texture), levels.push_back(v.level), layers.push_back(v.layer);
  const RenderTargetStorageDescription rd{description.width, description.height, 1, 0, mask};
  return CreateRenderTargetStorage(rd, textures, name, levels.data(), layers.data(), false);
}

bool BackendGL::ResizeRenderTarget(RenderTargetGL& target, uint32_t width, uint32_t height)
{
  // Off the owner thread the call runs itself again over there. The lambda writes to a local by
  // reference, so it must have finished by the time RunOnOwner returns true.
  if (!IsRenderOwnerThread()) {
    bool result = false;
    if (!RunOnOwner([&] { result = ResizeRenderTarget(target, width, height); })) return false;
    return result;
  }
  if (target.Description().width == width && target.Description().height == height) return true;
  if (!width || !height) return false;
  const auto& records = target.Attachments();
  // Five is the most a target can hold: one depth attachment and four colour ones.
  if (records.empty() || records.size() > 5) return false;
  // The re-attachment below handles only level 0 of plain 2D textures, so anything else is refused
  // before any texture is created.
  for (const RenderTargetAttachment& a : records) {
    auto* t = static_cast<TextureBase*>(a.texture.GetStorage());
    if (!t || t->Description().type != TextureType::Texture2D || a.mipLevel != 0 || a.layered || a.multiview)
      return false;
  }
  // All replacements are created before the framebuffer is touched. If one fails, those already
  // made are released and the target keeps its old size and textures.
  std::vector<ResourceRef> created;
  for (size_t i = 0; i < records.size(); ++i) {
    auto* old = static_cast<TextureBase*>(records[i].texture.GetStorage());
    TextureDescription d = old->Description();
    d.width = width, d.height = height;
    // Format, name and other properties come from the old texture. Nothing here copies its
    // contents, so the target has to be drawn again after a resize.
    ResourceRef ref = CreateTextureRef(d, d.format, nullptr, false, old->Name());
    if (!ref.GetStorage()) {
      KE_LOG_ERROR("Failed to re-create render target attachment {} while resizing to {}x{}", i, width, height);
      return false;
    }
    created.push_back(std::move(ref));
  }
  mStateCache.BindFramebuffer(kGLBothFramebuffersMask, target.mFramebuffer);
  std::vector<TextureBase*> textures;
  size_t i = 0;
  // Pairs bits with textures in the same ascending order as AttachRenderTarget, because the
  // attachment records were made in that order.
  for (uint64_t bits = target.Description().attachmentMask; bits && i < created.size(); bits &= bits - 1, ++i) {
    auto* t = static_cast<TextureGL*>(created[i].GetStorage());
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GLAttachmentPoint(bits & (~bits + 1)), GL_TEXTURE_2D, t->GLName(), 0);
    textures.push_back(t);
  }
  target.SetSize(width, height);
  target.ClearAttachments();
  target.SetAttachments(textures);
  // These last steps let the rest of the backend notice the change. The target's address and
  // framebuffer name stay the same, so comparing those alone would not reveal the new textures and
  // size.
  target.mChangeCounter += 1;
  PublishRenderTargetSummary(&target);
  if (mDrawMemo.target == &target) mDrawMemo.valid = false;
  return true;
}

// The argument is both input and output. A name that belongs to no live target is replaced by the
// default framebuffer and an empty reference is returned, so the caller can go on with the value
// either way.
ResourceRef BackendGL::FindRenderTargetByFramebuffer(uint32_t& framebuffer)
{
  auto it = mFramebuffers.find(framebuffer);
  if (it != mFramebuffers.end()) {
    ResourceRef ref = ResourceRef::Acquire(it->second);
    // A target can still be in the map when no valid reference to it can be taken; it is then
    // treated as unknown.
    if (ref.IsValid()) return ref;
  }
  framebuffer = mDefaultFramebuffer;
  return {};
}

// ---------------------------------------------------------------------------------------
// Support routines

std::string BackendGL::ListExtensionsContaining(const char* filter) const
{
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  auto lower = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // A null filter becomes empty text, which is found in every string, so the whole extension list
  // is returned.
  const std::string f = lower(filter ? filter : "");
  std::string out;
  for (const std::string& e : mExtensions) {
    if (lower(e).find(f) == std::string::npos) continue;
    if (!out.empty()) out += ", ";
    out += e;
  }
  return out;
}

// Issues the GL call only when the mask differs from the last one applied. The draw-buffer choice
// belongs to the framebuffer bound for drawing, so the target must already be bound, or another
// framebuffer is changed while this one's record is updated.
void BackendGL::SelectDrawBuffers(RenderTargetGL* target, uint64_t mask)
{
  if (!target) {
    if (mask == mDefaultDrawBuffers) return;
    // GL_BACK is valid only for framebuffer 0. When the default framebuffer is a framebuffer
    // object, its colour is attachment 0. Without bit 8 in both masks, colour output is turned
    // off.
    const GLenum buffer = (mask & 8) && (mDefaultAttachments & 8)
                              ? (mDefaultFramebuffer ? GLenum(GL_COLOR_ATTACHMENT0) : GLenum(GL_BACK))
                              : GLenum(GL_NONE);
    glDrawBuffer(buffer);
    ++mFrameStats.drawBufferCalls;
    mDefaultDrawBuffers = mask;
    return;
  }
  if (mask == target->mDrawBuffers) return;
  GLenum entries[4];
  const uint64_t attachments = target->Description().attachmentMask;
  // Slot i stands for bit 8 << i, and unused slots are set to GL_NONE so that shader outputs keep
  // their index. With attachments 0x28 and mask 0x38, slots 0 and 2 are on, and slot 1 stays off
  // because bit 16 is not attached.
  for (int i = 0; i < 4; ++i) {
    const uint64_t bit = uint64_t(8) << i;
    entries[i] = (attachments & bit) && (mask & bit) ? GLAttachmentPoint(bit) : GLenum(GL_NONE);
  }
  gl.glDrawBuffers(4, entries);
  ++mFrameStats.drawBufferCalls;
  // Stores the mask as requested, not the part that took effect, since the early return compares
  // requests.
  target->mDrawBuffers = mask;
}

void BackendGL::EnsureScratchBytes(size_t n)
{
  // Grows and never shrinks, so the buffer settles at the largest size asked for. Growing may move
  // the bytes, so pointers into the buffer must be taken after this call.
  if (mScratch.size() < n) mScratch.resize(n, 0);
}

void BackendGL::ReserveConstantScratch(size_t n)
{
  // Same growth rule as EnsureScratchBytes, on a separate buffer, so filling one does not disturb
  // the other.
  if (mConstantScratch.size() < n) mConstantScratch.resize(n, 0);
}

uint64_t BackendGL::AttachmentSetOf(const RenderTargetBase* target) const
{
  // A null target stands for the default framebuffer, here and in FramebufferOf.
  return target ? target->Description().attachmentMask : mDefaultAttachments;
}

uint32_t BackendGL::FramebufferOf(const RenderTargetBase* target) const
{
  return target ? static_cast<const RenderTargetGL*>(target)->Framebuffer() : mDefaultFramebuffer;
}

}  // namespace ke::render
