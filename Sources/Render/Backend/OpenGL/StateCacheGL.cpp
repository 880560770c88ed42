/*
 * Keeps a CPU-side shadow of the GL context state and compares each requested value with it, so
 * that calls which would change nothing can be dropped. Initialize sizes the per-unit, per-binding
 * and per-attribute shadows from the context limits, then ApplyAll pushes the whole shadow to GL;
 * it has to run before the indexed setters, which reject indices outside those sizes. Setters test
 * through Skip, issue the GL call, then record the new value. The pipeline path and single setters
 * such as SetDepthMask share mFixed, so either sees what the other changed. The Forget methods
 * remove a GL name from the shadow, since GL may hand the same name to a new object.
 */
#include "Render/Backend/OpenGL/StateCacheGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <algorithm>
#include <cstring>

namespace ke::render {

namespace {

// A reference, not a copy, so entry points loaded after static initialization are seen here. Calls
// written without this prefix are GL 1.1 functions, which the system GL library exports directly.
const GLEntryPointTable& gl = GLEntryPoints;

void Toggle(GLenum cap, bool on)
{
  if (on)
    glEnable(cap);
  else
    glDisable(cap);
}

// Compares by value, not by bytes: 0.0 and -0.0 count as the same, and a NaN never equals itself,
// so a NaN colour is sent again on each call.
bool SameFloats(const float* a, const float* b, size_t n)
{
  for (size_t i = 0; i < n; ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

// Starting shadow for both faces. Both masks are zero, so stencil writes stay off until a pipeline
// state or SetStencilWriteMask changes them. These values reach GL through ApplyAll.
StencilParams InitialStencil()
{
  StencilParams s;
  s.failOp = StencilOp::Keep;
  s.passOp = StencilOp::Keep;
  s.depthFailOp = StencilOp::Increment;
  s.compareOp = CompareFunc::Always;
  s.compareMask = 0;
  s.writeMask = 0;
  s.reference = 0;
  return s;
}

}  // namespace

// Fills only the shadow and makes no GL call, so the object can be built before a context is
// current.
StateCacheGL::StateCacheGL()
{
  mFixed.frontBufferStencilParams = InitialStencil();
  mFixed.backBufferStencilParams = InitialStencil();
}

// Needs a current context with its entry points loaded, because it ends in ApplyAll. Calling it
// again discards the recorded texture, buffer range and attribute entries, as assign replaces the
// old contents; mFixed, mSamplers and mBuffers keep theirs.
void StateCacheGL::Initialize(const StateCacheGLLimits& limits)
{
  mLimits = limits;
  mTextureUnits.assign(limits.textureUnits, {});
  mUniformBindings.assign(limits.uniformBufferBindings, {});
  // Without storage buffer support the table is empty, so BindBufferRange rejects every index on
  // target 1 and the loops over it do nothing.
  mStorageBindings.assign(limits.storageBufferTarget ? limits.storageBufferBindings : 0, {});
  mAttribEnabled.assign(limits.vertexAttribs, 0);
  mAttribDivisors.assign(limits.vertexAttribs, 0);
  mAttribPointers.assign(limits.vertexAttribs, {});
  // Must come last: it walks the tables sized above.
  ApplyAll();
}

// Only targets 0 and 1 have indexed binding points. The loops in ApplyAll and ForgetBuffer
// dereference the result unchecked because they pass just these two.
std::vector<IndexedBufferBindingGL>* StateCacheGL::Indexed(uint32_t target)
{
  if (target == 0) return &mUniformBindings;
  if (target == 1) return &mStorageBindings;
  return nullptr;
}

void StateCacheGL::IssueStencil(uint32_t glFace, const StencilParams& s)
{
  // GL takes the operations in the order stencil fail, depth fail, both pass. Swapping the last
  // two would compile without complaint, since they share a type.
  gl.glStencilOpSeparate(glFace, GLStencilOp(s.failOp), GLStencilOp(s.depthFailOp), GLStencilOp(s.passOp));
  gl.glStencilFuncSeparate(glFace, GLCompareFunc(s.compareOp), GLint(s.reference), s.compareMask);
  gl.glStencilMaskSeparate(glFace, s.writeMask);
}

// Sends one attribute layout without touching the shadow. GL takes the source buffer from the
// current GL_ARRAY_BUFFER binding, not from the record, so the right buffer must be bound before
// the call.
void StateCacheGL::IssueAttribPointer(uint32_t index, const VertexAttribPointerGL& r)
{
  // With a buffer bound, GL reads this pointer as a byte offset into it; the cast only fits the
  // integer into the old parameter type.
  const void* pointer = reinterpret_cast<const void*>(uintptr_t(r.pointer));
  switch (r.form) {
    case VertexAttribForm::Integer:
      gl.glVertexAttribIPointer(index, GLint(r.count), r.type, GLsizei(r.stride), pointer);
      break;
    case VertexAttribForm::Double:
      // The entry point is null where double attributes are unsupported. SetAttribPointer refuses
      // that form too, so such a record does not enter the shadow.
      if (gl.glVertexAttribLPointer) gl.glVertexAttribLPointer(index, GLint(r.count), r.type, GLsizei(r.stride), pointer);
      break;
    default:
      gl.glVertexAttribPointer(index, GLint(r.count), r.type, r.normalized ? GL_TRUE : GL_FALSE, GLsizei(r.stride),
                               pointer);
      break;
  }
}

// Sends the recorded state without asking Skip, for use when GL's actual state can't be assumed to
// match. The framebuffer binding is the exception: it is reset to the default one rather than
// replayed, so callers must bind their target again afterwards.
void StateCacheGL::ApplyAll()
{
  glPixelStorei(GL_UNPACK_ALIGNMENT, mUnpackAlignment);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, mUnpackRowLength);
  glPixelStorei(GL_UNPACK_IMAGE_HEIGHT, mUnpackImageHeight);
  glPixelStorei(GL_PACK_ALIGNMENT, mPackAlignment);
  glPixelStorei(GL_PACK_ROW_LENGTH, mPackRowLength);
  glPixelStorei(GL_PACK_IMAGE_HEIGHT, mPackImageHeight);
  // Enabled once here and not shadowed: the vertex shader's gl_PointSize then sets the point size.
  glEnable(GL_PROGRAM_POINT_SIZE);

  Toggle(GL_POLYGON_OFFSET_FILL, mFixed.polygonOffsetFill);
  glPolygonOffset(mFixed.depthBias[0], mFixed.depthBias[2]);
  ApplyCullMode(mFixed.cullMode);
  glFrontFace(mFixed.frontFace == GfxFrontFaceWinding::CounterClockwise ? GL_CCW : GL_CW);

  Toggle(GL_BLEND, mFixed.blendEnable);
  const auto& m = mFixed.colorWriteMask;
  glColorMask(m[0] != 0, m[1] != 0, m[2] != 0, m[3] != 0);
  gl.glBlendFuncSeparate(GLBlendFactor(mFixed.srcColorBlendFactor), GLBlendFactor(mFixed.dstColorBlendFactor),
                         GLBlendFactor(mFixed.srcAlphaBlendFactor), GLBlendFactor(mFixed.dstAlphaBlendFactor));
  gl.glBlendEquationSeparate(GLBlendOp(mFixed.colorBlendOp), GLBlendOp(mFixed.alphaBlendOp));
  const auto& c = mFixed.blendConstants;
  gl.glBlendColor(c[0], c[1], c[2], c[3]);

  Toggle(GL_STENCIL_TEST, mFixed.stencilTestEnable);
  IssueStencil(GL_FRONT, mFixed.frontBufferStencilParams);
  IssueStencil(GL_BACK, mFixed.backBufferStencilParams);

  Toggle(GL_DEPTH_TEST, mFixed.depthTestEnable);
  glDepthMask(mFixed.depthWriteEnable ? GL_TRUE : GL_FALSE);
  glDepthFunc(GLCompareFunc(mFixed.depthCompareOp));
  // Toggled only where the limits report the capability, as glEnable raises an error for an enum
  // the context does not know.
  if (mLimits.primitiveRestartFixedIndex) Toggle(GL_PRIMITIVE_RESTART_FIXED_INDEX, mFixed.primitiveRestart);
  Toggle(GL_SCISSOR_TEST, mScissorTest);

  glClearColor(mClearColor[0], mClearColor[1], mClearColor[2], mClearColor[3]);
  glClearDepth(mClearDepth);
  glClearStencil(mClearStencil);
  gl.glUseProgram(mProgram);

  for (uint32_t t = 0; t < kGLBufferTargetCount; ++t) {
    if (t == 1 && !mLimits.storageBufferTarget) continue;
    gl.glBindBuffer(GLBufferTarget(t), mBuffers[t]);
  }
  for (uint32_t t = 0; t < 2; ++t) {
    const std::vector<IndexedBufferBindingGL>& bindings = *Indexed(t);
    for (size_t i = 0; i < bindings.size(); ++i) {
      const IndexedBufferBindingGL& b = bindings[i];
      gl.glBindBufferRange(GLBufferTarget(t), GLuint(i), b.buffer, GLintptr(b.offset), GLsizeiptr(b.size));
    }
  }
  // GL now has the default framebuffer on both targets; the shadow follows, so the next
  // BindFramebuffer of an earlier pair is not skipped.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  mFramebuffers = 0;

  // Holds only units that have gone through BindSampler; the others are left as GL has them.
  for (const auto& [unit, sampler] : mSamplers) gl.glBindSampler(unit, sampler);
  for (size_t unit = 0; unit < mTextureUnits.size(); ++unit) {
    gl.glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    // A unit has a separate binding for each texture target, so every target slot is replayed,
    // including those holding 0.
    for (uint32_t t = 0; t < kGLTextureTargetCount; ++t) glBindTexture(GLTextureTarget(t), mTextureUnits[unit][t]);
  }

  for (size_t i = 0; i < mAttribEnabled.size(); ++i) {
    if (mAttribEnabled[i])
      gl.glEnableVertexAttribArray(GLuint(i));
    else
      gl.glDisableVertexAttribArray(GLuint(i));
  }
  // Each pointer is issued against the buffer it was set with and in the form it was set
  // with, then the shadow array buffer is restored.
  for (size_t i = 0; i < mAttribPointers.size(); ++i) {
    const VertexAttribPointerGL& r = mAttribPointers[i];
    gl.glVertexAttribDivisor(GLuint(i), mAttribDivisors[i]);
    gl.glBindBuffer(GL_ARRAY_BUFFER, r.buffer);
    IssueAttribPointer(GLuint(i), r);
  }
  // Slot 3 of mBuffers is the array buffer. The loop above left the last attribute's buffer bound,
  // and a later BindBuffer would otherwise be compared with a binding GL no longer has.
  if (!mAttribPointers.empty()) gl.glBindBuffer(GL_ARRAY_BUFFER, mBuffers[3]);
  // The texture loop left the last unit active. BindTexture relies on GL's active unit being
  // mActiveUnit.
  gl.glActiveTexture(GL_TEXTURE0 + mActiveUnit);
}

// Sets the general binding of a target, not an indexed one. A bad target is logged and leaves both
// GL and the shadow unchanged.
void StateCacheGL::BindBuffer(uint32_t target, uint32_t buffer)
{
  if (target >= kGLBufferTargetCount || (target == 1 && !mLimits.storageBufferTarget)) {
    KE_LOG_ERROR("StateCacheGL::BindBuffer: no buffer target {}", target);
    return;
  }
  if (Skip(mBuffers[target] == buffer)) return;
  gl.glBindBuffer(GLBufferTarget(target), buffer);
  mBuffers[target] = buffer;
}

void StateCacheGL::BindBufferRange(uint32_t target, uint32_t index, uint32_t buffer, uint64_t offset, uint64_t size)
{
  std::vector<IndexedBufferBindingGL>* bindings = Indexed(target);
  if (!bindings || index >= bindings->size()) {
    KE_LOG_ERROR("StateCacheGL::BindBufferRange: no binding {} on target {}", index, target);
    return;
  }
  IndexedBufferBindingGL next{buffer, offset, size};
  IndexedBufferBindingGL& b = (*bindings)[index];
  // A matching range returns before the general binding is touched, so a caller that wants to
  // upload through the target must still call BindBuffer.
  if (Skip(b == next)) return;
  gl.glBindBufferRange(GLBufferTarget(target), index, buffer, GLintptr(offset), GLsizeiptr(size));
  if (mCounters && bindings == &mUniformBindings) ++mCounters->uniformBufferBindings;
  b = next;
  // glBindBufferRange also replaces the target's general binding. Without this line a later
  // BindBuffer of the previously bound buffer would be skipped while GL has this one bound.
  mBuffers[target] = buffer;
}

// Tracks two framebuffer bindings in one 64-bit value, one per 32-bit half, with targetMask
// choosing the halves to change.
void StateCacheGL::BindFramebuffer(uint64_t targetMask, uint32_t framebuffer)
{
  const GLenum target = GLFramebufferTarget(targetMask);
  if (!target) {
    KE_LOG_ERROR("StateCacheGL::BindFramebuffer: invalid target mask ({:#x})", targetMask);
    return;
  }
  // The name is copied into both halves and the mask keeps the wanted ones. For framebuffer 5 and
  // mask 0xFFFFFFFF the result is 5 in the low half and zero above; the update below then leaves
  // the high half as it was.
  const uint64_t next = ((uint64_t(framebuffer) << 32) | framebuffer) & targetMask;
  if (Skip((mFramebuffers & targetMask) == next)) return;
  gl.glBindFramebuffer(target, framebuffer);
  mFramebuffers = (mFramebuffers & ~targetMask) | next;
}

void StateCacheGL::BindSampler(uint32_t unit, uint32_t sampler)
{
  if (unit >= mTextureUnits.size()) {
    KE_LOG_ERROR("StateCacheGL::BindSampler: no texture unit {}", unit);
    return;
  }
  // A unit seen for the first time gets its entry here, already holding the new sampler. The
  // inserted flag keeps that fresh entry from being taken as proof that GL has the sampler bound.
  auto [it, inserted] = mSamplers.try_emplace(unit, sampler);
  if (!inserted && Skip(it->second == sampler)) return;
  gl.glBindSampler(unit, sampler);
  it->second = sampler;
  if (mCounters) ++mCounters->samplerBindings;
}

void StateCacheGL::BindTextureOnUnit(uint32_t unit, uint32_t target, uint32_t texture)
{
  if (unit >= mTextureUnits.size() || target >= kGLTextureTargetCount) {
    KE_LOG_ERROR("StateCacheGL::BindTextureOnUnit: no unit {} or target {}", unit, target);
    return;
  }
  uint32_t& slot = mTextureUnits[unit][target];
  // A skip returns before the unit is selected. With unit 3 active and the texture already on unit
  // 5, a call for unit 5 leaves unit 3 active, so a following BindTexture still acts on unit 3.
  if (Skip(slot == texture)) return;
  // While mEnabled is false the unit is selected even if mActiveUnit already names it.
  if (unit != mActiveUnit || !mEnabled) {
    gl.glActiveTexture(GL_TEXTURE0 + unit);
    mActiveUnit = unit;
  }
  glBindTexture(GLTextureTarget(target), texture);
  slot = texture;
  if (mCounters) ++mCounters->textureBindings;
}

// Binds on whichever unit is active, that is the one BindTextureOnUnit last selected.
void StateCacheGL::BindTexture(uint32_t target, uint32_t texture)
{
  if (mActiveUnit >= mTextureUnits.size() || target >= kGLTextureTargetCount) {
    KE_LOG_ERROR("StateCacheGL::BindTexture: no target {} on unit {}", target, mActiveUnit);
    return;
  }
  uint32_t& slot = mTextureUnits[mActiveUnit][target];
  if (Skip(slot == texture)) return;
  glBindTexture(GLTextureTarget(target), texture);
  slot = texture;
  if (mCounters) ++mCounters->textureBindings;
}

void StateCacheGL::UseProgram(uint32_t program)
{
  if (Skip(mProgram == program)) return;
  gl.glUseProgram(program);
  mProgram = program;
  if (mCounters) ++mCounters->pipelineSwitches;
}

void StateCacheGL::SetClearColor(float r, float g, float b, float a)
{
  const std::array<float, 4> next = {r, g, b, a};
  if (Skip(SameFloats(mClearColor.data(), next.data(), 4))) return;
  glClearColor(r, g, b, a);
  mClearColor = next;
}

void StateCacheGL::SetClearDepth(float depth)
{
  if (Skip(mClearDepth == depth)) return;
  glClearDepth(depth);
  mClearDepth = depth;
}

void StateCacheGL::SetClearStencil(int32_t stencil)
{
  if (Skip(mClearStencil == stencil)) return;
  glClearStencil(stencil);
  mClearStencil = stencil;
}

void StateCacheGL::SetColorMask(uint32_t packedRgba)
{
  // Red sits in the lowest byte, alpha in the highest. For example 0x00FF00FF gives 255, 0, 255,
  // 0: red and blue are written, green and alpha are not. The shadow compares the bytes
  // themselves, so 1 and 255 count as different though both mean on.
  const std::array<uint8_t, 4> next = {uint8_t(packedRgba & 0xFF), uint8_t((packedRgba >> 8) & 0xFF),
                                       uint8_t((packedRgba >> 16) & 0xFF), uint8_t(packedRgba >> 24)};
  if (Skip(mFixed.colorWriteMask == next)) return;
  glColorMask(next[0] != 0, next[1] != 0, next[2] != 0, next[3] != 0);
  mFixed.colorWriteMask = next;
}

// Also the depth-write step of ApplyPipelineState. A change made here for a clear is undone by the
// next pipeline state that wants the other value, because both use the same shadow field.
void StateCacheGL::SetDepthMask(bool write)
{
  if (Skip(mFixed.depthWriteEnable == write)) return;
  glDepthMask(write ? GL_TRUE : GL_FALSE);
  mFixed.depthWriteEnable = write;
}

// Returns the setting from before the call, also when nothing changes, so a caller can switch the
// test for one operation and then put it back.
bool StateCacheGL::SetScissorTest(bool enable)
{
  const bool previous = mScissorTest;
  if (Skip(previous == enable)) return previous;
  Toggle(GL_SCISSOR_TEST, enable);
  mScissorTest = enable;
  return previous;
}

// The face argument is the shadow entry to update and glFace the GL side to change; the two must
// name the same face. Only the write mask is touched, the operations and compare settings stay.
void StateCacheGL::SetStencilWriteMask(StencilParams& face, uint32_t glFace, uint32_t mask)
{
  if (Skip(face.writeMask == mask)) return;
  gl.glStencilMaskSeparate(glFace, mask);
  face.writeMask = mask;
}

// GL accepts 1, 2, 4 or 8 here. The value goes to GL and into the shadow unchecked, so callers
// must pass one of these.
void StateCacheGL::SetUnpackAlignment(int32_t v)
{
  if (Skip(mUnpackAlignment == v)) return;
  glPixelStorei(GL_UNPACK_ALIGNMENT, v);
  mUnpackAlignment = v;
}

void StateCacheGL::SetPackAlignment(int32_t v)
{
  if (Skip(mPackAlignment == v)) return;
  glPixelStorei(GL_PACK_ALIGNMENT, v);
  mPackAlignment = v;
}

// Zero tells GL to take the row length from the width of the region being read.
void StateCacheGL::SetPackRowLength(int32_t v)
{
  if (Skip(mPackRowLength == v)) return;
  glPixelStorei(GL_PACK_ROW_LENGTH, v);
  mPackRowLength = v;
}

void StateCacheGL::SetVertexAttribArrayEnabled(uint32_t index, bool enabled)
{
  if (index >= mAttribEnabled.size()) {
    KE_LOG_ERROR("StateCacheGL::SetVertexAttribArrayEnabled: no attribute {}", index);
    return;
  }
  if (Skip((mAttribEnabled[index] != 0) == enabled)) return;
  if (enabled)
    gl.glEnableVertexAttribArray(index);
  else
    gl.glDisableVertexAttribArray(index);
  mAttribEnabled[index] = enabled ? 1 : 0;
}

// Applies a whole set of enable flags at once. Attributes at or past count keep their state, so a
// caller that wants them off must pass flags for them too; flags beyond the context's attribute
// count are ignored.
void StateCacheGL::SetVertexAttribArraysEnabled(const uint8_t* wanted, uint32_t count)
{
  const uint32_t n = std::min(count, uint32_t(mAttribEnabled.size()));
  // The common case: the same set as the last draw, wanted as 0 and 1 like the shadow.
  if (mEnabled && std::memcmp(wanted, mAttribEnabled.data(), n) == 0) return;
  for (uint32_t i = 0; i < n; ++i) {
    // Turned into 0 or 1 so that the byte compare above can match next time. A caller passing 2
    // for on misses that shortcut but still ends up here with the right state.
    const uint8_t on = wanted[i] != 0 ? 1 : 0;
    if (Skip(mAttribEnabled[i] == on)) continue;
    if (on)
      gl.glEnableVertexAttribArray(i);
    else
      gl.glDisableVertexAttribArray(i);
    mAttribEnabled[i] = on;
  }
}

// Zero advances the attribute per vertex; a divisor of n advances it once every n instances.
void StateCacheGL::SetVertexAttribDivisor(uint32_t index, uint32_t divisor)
{
  if (index >= mAttribDivisors.size()) {
    KE_LOG_ERROR("StateCacheGL::SetVertexAttribDivisor: no attribute {}", index);
    return;
  }
  if (Skip(mAttribDivisors[index] == divisor)) return;
  gl.glVertexAttribDivisor(index, divisor);
  mAttribDivisors[index] = divisor;
}

// Common path of the three pointer setters. It does not bind record.buffer: the caller must have
// bound that buffer to GL_ARRAY_BUFFER first, because GL captures the current binding along with
// the layout.
void StateCacheGL::SetAttribPointer(uint32_t index, const VertexAttribPointerGL& record, VertexAttribForm form)
{
  if (index >= mAttribPointers.size()) {
    KE_LOG_ERROR("StateCacheGL::SetVertexAttribPointer: no attribute {}", index);
    return;
  }
  if (form == VertexAttribForm::Double && !gl.glVertexAttribLPointer) {
    KE_LOG_ERROR("StateCacheGL::SetVertexAttribLPointer: double attributes are not supported (attribute {})", index);
    return;
  }
  VertexAttribPointerGL next = record;
  // Stored with the record because ApplyAll replays it later through IssueAttribPointer, which
  // picks the GL function by form.
  next.form = form;
  if (Skip(mAttribPointers[index].SameAs(next))) return;
  IssueAttribPointer(index, next);
  mAttribPointers[index] = next;
}

void StateCacheGL::SetVertexAttribPointer(uint32_t index, const VertexAttribPointerGL& record)
{
  SetAttribPointer(index, record, VertexAttribForm::Float);
}

void StateCacheGL::SetVertexAttribIPointer(uint32_t index, const VertexAttribPointerGL& record)
{
  SetAttribPointer(index, record, VertexAttribForm::Integer);
}

void StateCacheGL::SetVertexAttribLPointer(uint32_t index, const VertexAttribPointerGL& record)
{
  SetAttribPointer(index, record, VertexAttribForm::Double);
}

// Issues the mode without recording it; ApplyPipelineState updates the shadow itself. GL keeps the
// enable and the face choice apart, so each culling mode sends both, and any other value turns
// culling off.
void StateCacheGL::ApplyCullMode(CullMode mode)
{
  switch (mode) {
    case CullMode::Front: glEnable(GL_CULL_FACE), glCullFace(GL_FRONT); break;
    case CullMode::Back: glEnable(GL_CULL_FACE), glCullFace(GL_BACK); break;
    case CullMode::FrontAndBack: glEnable(GL_CULL_FACE), glCullFace(GL_FRONT_AND_BACK); break;
    default: glDisable(GL_CULL_FACE); break;
  }
}

// Moves GL from the recorded fixed state to s. Fields are grouped by the GL call that sets them:
// if one member of a group differs, the call resends the whole group and all its fields are
// recorded. A field left unrecorded would make later comparisons run against a stale value.
void StateCacheGL::ApplyPipelineState(const PipelineFixedStateGL& s)
{
  PipelineFixedStateGL& f = mFixed;
  if (!Skip(f.polygonOffsetFill == s.polygonOffsetFill)) {
    Toggle(GL_POLYGON_OFFSET_FILL, s.polygonOffsetFill);
    f.polygonOffsetFill = s.polygonOffsetFill;
  }
  // The middle bias value has no GL counterpart: it is neither compared nor stored.
  if (!Skip(f.depthBias[0] == s.depthBias[0] && f.depthBias[2] == s.depthBias[2])) {
    glPolygonOffset(s.depthBias[0], s.depthBias[2]);
    f.depthBias[0] = s.depthBias[0], f.depthBias[2] = s.depthBias[2];
  }
  if (!Skip(f.cullMode == s.cullMode)) {
    ApplyCullMode(s.cullMode);
    f.cullMode = s.cullMode;
  }
  if (!Skip(f.frontFace == s.frontFace)) {
    glFrontFace(s.frontFace == GfxFrontFaceWinding::CounterClockwise ? GL_CCW : GL_CW);
    f.frontFace = s.frontFace;
  }
  if (!Skip(f.blendEnable == s.blendEnable)) {
    Toggle(GL_BLEND, s.blendEnable);
    f.blendEnable = s.blendEnable;
  }
  if (!Skip(f.colorWriteMask == s.colorWriteMask)) {
    const auto& m = s.colorWriteMask;
    glColorMask(m[0] != 0, m[1] != 0, m[2] != 0, m[3] != 0);
    f.colorWriteMask = m;
  }
  if (!Skip(f.srcColorBlendFactor == s.srcColorBlendFactor && f.dstColorBlendFactor == s.dstColorBlendFactor &&
            f.srcAlphaBlendFactor == s.srcAlphaBlendFactor && f.dstAlphaBlendFactor == s.dstAlphaBlendFactor)) {
    gl.glBlendFuncSeparate(GLBlendFactor(s.srcColorBlendFactor), GLBlendFactor(s.dstColorBlendFactor),
                           GLBlendFactor(s.srcAlphaBlendFactor), GLBlendFactor(s.dstAlphaBlendFactor));
    f.srcColorBlendFactor = s.srcColorBlendFactor, f.dstColorBlendFactor = s.dstColorBlendFactor;
    f.srcAlphaBlendFactor = s.srcAlphaBlendFactor, f.dstAlphaBlendFactor = s.dstAlphaBlendFactor;
  }
  if (!Skip(f.colorBlendOp == s.colorBlendOp && f.alphaBlendOp == s.alphaBlendOp)) {
    gl.glBlendEquationSeparate(GLBlendOp(s.colorBlendOp), GLBlendOp(s.alphaBlendOp));
    f.colorBlendOp = s.colorBlendOp, f.alphaBlendOp = s.alphaBlendOp;
  }
  if (!Skip(SameFloats(f.blendConstants.data(), s.blendConstants.data(), 4))) {
    const auto& c = s.blendConstants;
    gl.glBlendColor(c[0], c[1], c[2], c[3]);
    f.blendConstants = c;
  }
  if (!Skip(f.stencilTestEnable == s.stencilTestEnable)) {
    Toggle(GL_STENCIL_TEST, s.stencilTestEnable);
    f.stencilTestEnable = s.stencilTestEnable;
  }
  // Each face is compared in three parts matching the three GL calls. If only the reference goes
  // from 1 to 2, just glStencilFuncSeparate is needed, and it carries the compare function and
  // mask along since GL sets them together.
  auto stencil = [&](GLenum face, StencilParams& have, const StencilParams& want) {
    if (!Skip(have.failOp == want.failOp && have.passOp == want.passOp && have.depthFailOp == want.depthFailOp)) {
      gl.glStencilOpSeparate(face, GLStencilOp(want.failOp), GLStencilOp(want.depthFailOp), GLStencilOp(want.passOp));
      have.failOp = want.failOp, have.passOp = want.passOp, have.depthFailOp = want.depthFailOp;
    }
    if (!Skip(have.compareOp == want.compareOp && have.reference == want.reference &&
              have.compareMask == want.compareMask)) {
      gl.glStencilFuncSeparate(face, GLCompareFunc(want.compareOp), GLint(want.reference), want.compareMask);
      have.compareOp = want.compareOp, have.reference = want.reference, have.compareMask = want.compareMask;
    }
    SetStencilWriteMask(have, face, want.writeMask);
  };
  stencil(GL_FRONT, f.frontBufferStencilParams, s.frontBufferStencilParams);
  stencil(GL_BACK, f.backBufferStencilParams, s.backBufferStencilParams);
  if (!Skip(f.depthTestEnable == s.depthTestEnable)) {
    Toggle(GL_DEPTH_TEST, s.depthTestEnable);
    f.depthTestEnable = s.depthTestEnable;
  }
  SetDepthMask(s.depthWriteEnable);
  if (!Skip(f.depthCompareOp == s.depthCompareOp)) {
    glDepthFunc(GLCompareFunc(s.depthCompareOp));
    f.depthCompareOp = s.depthCompareOp;
  }
  if (!Skip(f.primitiveRestart == s.primitiveRestart)) {
    if (mLimits.primitiveRestartFixedIndex) Toggle(GL_PRIMITIVE_RESTART_FIXED_INDEX, s.primitiveRestart);
    // Recorded even where the capability is absent, so the same wanted value compares equal next
    // time.
    f.primitiveRestart = s.primitiveRestart;
  }
}

// Clears one target on every unit without consulting the shadow, so it also removes bindings made
// behind the cache's back.
void StateCacheGL::UnbindTextureTargetOnAllUnits(uint32_t target)
{
  if (target >= kGLTextureTargetCount) return;
  for (size_t unit = 0; unit < mTextureUnits.size(); ++unit) {
    gl.glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(GLTextureTarget(target), 0);
    mTextureUnits[unit][target] = 0;
  }
  // mActiveUnit was not changed by the loop, so GL has to be returned to it.
  gl.glActiveTexture(GL_TEXTURE0 + mActiveUnit);
}

// Releases every recorded use of a buffer. If its name stayed in the shadow and GL reused it for a
// new buffer, binding the new one would look redundant and be skipped.
void StateCacheGL::ForgetBuffer(uint32_t buffer)
{
  if (buffer == 0) return;
  for (uint32_t t = 0; t < 2; ++t) {
    std::vector<IndexedBufferBindingGL>& bindings = *Indexed(t);
    for (size_t i = 0; i < bindings.size(); ++i) {
      if (bindings[i].buffer != buffer) continue;
      gl.glBindBufferRange(GLBufferTarget(t), GLuint(i), 0, 0, 4);
      bindings[i] = {};
      // Binding 0 to the indexed point clears the general binding as well, even if that held
      // another buffer. With buffer 9 there, a later BindBuffer of 9 must not be skipped.
      mBuffers[t] = 0;
    }
  }
  for (uint32_t t = 0; t < kGLBufferTargetCount; ++t) {
    if (mBuffers[t] != buffer) continue;
    gl.glBindBuffer(GLBufferTarget(t), 0);
    mBuffers[t] = 0;
  }
  for (VertexAttribPointerGL& r : mAttribPointers)
    if (r.buffer == buffer) r.buffer = 0;
}

void StateCacheGL::ForgetTexture(uint32_t target, uint32_t texture)
{
  if (target >= kGLTextureTargetCount || texture == 0) return;
  for (size_t unit = 0; unit < mTextureUnits.size(); ++unit) {
    // The shadow decides which units to visit, so a texture bound by direct GL calls is not found
    // here.
    if (mTextureUnits[unit][target] != texture) continue;
    gl.glActiveTexture(GLenum(GL_TEXTURE0 + unit));
    glBindTexture(GLTextureTarget(target), 0);
    mTextureUnits[unit][target] = 0;
  }
  gl.glActiveTexture(GL_TEXTURE0 + mActiveUnit);
}

// Changes only the shadow. GL itself resets units to sampler 0 when the sampler they hold is
// deleted, and this brings the record in line with that.
void StateCacheGL::ForgetSampler(uint32_t sampler)
{
  for (auto& [unit, s] : mSamplers)
    if (s == sampler) s = 0;
}

void StateCacheGL::ForgetFramebuffer(uint32_t framebuffer)
{
  if (framebuffer == 0) return;
  // A match in either half resets both. With 5 in one half and 7 in the other, forgetting 5 also
  // unbinds 7, and the zeroed shadow lets the next bind of 7 through.
  if (uint32_t(mFramebuffers) == framebuffer || uint32_t(mFramebuffers >> 32) == framebuffer) {
    gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
    mFramebuffers = 0;
  }
}

// GL puts off deleting a program while it is current, so switching to program 0 lets the deletion
// take effect.
void StateCacheGL::ForgetProgram(uint32_t program)
{
  if (program != 0 && mProgram == program) {
    gl.glUseProgram(0);
    mProgram = 0;
  }
}

}  // namespace ke::render
