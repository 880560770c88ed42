// Blits, clears and copies of the GL backend, and the viewport and scissor cache. Each
// switches the scissor test off for its GL calls and restores it afterwards, so it always
// covers its rectangles or the whole attachment.
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <bit>
#include <cstring>

namespace ke::render {

namespace {

// Moves and clears pixels between render targets on the GL context. Attachments travel as a bit
// mask: 2 is depth, 4 is depth with stencil, and 8 to 64 are colour attachments 0 to 3. Blits,
// copies and clears first drop the draw binding memo, then bind framebuffers through the state
// cache. Those that touch colour pick one draw buffer through a selection remembered per target,
// and that pick must come after the draw framebuffer is bound. The viewport routine keeps its own
// record of what it last sent.
const GLEntryPointTable& gl = GLEntryPoints;

// Turns a single colour bit into its attachment number: 8 has three trailing zeros and gives 0, 64
// has six and gives 3.
uint32_t ColorIndex(uint64_t bit) { return uint32_t(std::countr_zero(bit)) - 3; }

// Integer colour formats cannot be filtered: GL refuses a linear blit of them.
bool IsIntegerAttachment(const RenderTargetBase* target, uint64_t bit)
{
  if (!target) return false;
  const TextureBase* t = target->AttachmentTexture(bit);
  return t && IsIntegerPixelFormat(t->Description().format);
}

}  // namespace

// GL stores the draw buffer with the framebuffer, so the last selection is kept per target, with a
// separate one for a null target. The target's framebuffer must already be bound for drawing, or
// glDrawBuffer would change another one and the remembered bit would be wrong.
void BackendGL::SelectColorDrawBuffer(RenderTargetGL* target, uint64_t bit)
{
  uint64_t& selection = target ? target->mDrawBuffers : mDefaultDrawBuffers;
  if (selection == bit) return;
  // Framebuffer 0 has no colour attachments, only GL_BACK; a nonzero default framebuffer is
  // addressed like a target.
  glDrawBuffer(target || mDefaultFramebuffer ? GLenum(GL_COLOR_ATTACHMENT0 + ColorIndex(bit)) : GLenum(GL_BACK));
  ++mFrameStats.drawBufferCalls;
  selection = bit;
}

bool BackendGL::BlitRenderTarget(RenderTargetBase* source, const TargetRect& s, RenderTargetBase* destination,
                                 const TargetRect& d, uint64_t mask, BlitOptions)
{
  ++mFrameStats.blits;
  // The memo lets a repeated draw skip its binding. The framebuffer bindings change below, so the
  // next draw must bind again.
  DropDrawBindingMemo();
  auto* src = static_cast<RenderTargetGL*>(source);
  auto* dst = static_cast<RenderTargetGL*>(destination);
  const uint64_t sourceSet = AttachmentSetOf(src), destinationSet = AttachmentSetOf(dst);
  const bool scissor = mStateCache.SetScissorTest(false);
  const uint32_t readFramebuffer = FramebufferOf(src);
  mStateCache.BindFramebuffer(kGLReadFramebufferMask, readFramebuffer);
  mStateCache.BindFramebuffer(kGLDrawFramebufferMask, FramebufferOf(dst));
  if (Options().debugOutputLevel >= 4) {
    if ((sourceSet & mask) != mask)
      KE_LOG_WARN("Source render target ({}) does not have all the attachments specified in the blit operation ({}). "
                  "Additional attachment flags will be ignored.",
                  sourceSet, mask);
    if ((destinationSet & mask) != mask)
      KE_LOG_WARN("Destination render target ({}) does not have all the attachments specified in the blit operation "
                  "({}). Additional attachment flags will be ignored.",
                  destinationSet, mask);
  }
  // Only attachments that are requested and present on both sides are copied; with none in common,
  // nothing is blitted and the result is still true.
  const uint64_t effective = sourceSet & destinationSet & mask;
  auto blit = [&](GLbitfield bits, GLenum filter) {
    // Rectangles hold x, y, width and height while GL wants corners: {10, 20, 100, 50} becomes
    // (10, 20) to (110, 70).
    gl.glBlitFramebuffer(s[0], s[1], s[0] + s[2], s[1] + s[3], d[0], d[1], d[0] + d[2], d[1] + d[3], bits, filter);
  };
  // Depth and stencil are blitted apart from colour because GL rejects linear filtering for them.
  if (effective & 4)
    blit(GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT, GL_NEAREST);
  else if (effective & 2)
    blit(GL_DEPTH_BUFFER_BIT, GL_NEAREST);
  // One blit reads a single colour buffer, so each attachment needs its own. The lowest set bit
  // goes first: 0x18 gives 8, then 16.
  for (uint64_t bits = effective & 0x78; bits; bits &= bits - 1) {
    const uint64_t bit = bits & (~bits + 1);
    glReadBuffer(readFramebuffer ? GLenum(GL_COLOR_ATTACHMENT0 + ColorIndex(bit)) : GLenum(GL_BACK));
    SelectColorDrawBuffer(dst, bit);
    const bool integer = IsIntegerAttachment(src, bit) || IsIntegerAttachment(dst, bit);
    blit(GL_COLOR_BUFFER_BIT, integer ? GL_NEAREST : GL_LINEAR);
  }
  mStateCache.SetScissorTest(scissor);
  return true;
}

bool BackendGL::CopyColor(RenderTargetBase* source, RenderTargetBase* destination, const TargetRect& s,
                          const TargetRect& d)
{
  if (!source || !destination) return false;
  DropDrawBindingMemo();
  auto* dst = static_cast<RenderTargetGL*>(destination);
  mStateCache.BindFramebuffer(kGLReadFramebufferMask, FramebufferOf(source));
  mStateCache.BindFramebuffer(kGLDrawFramebufferMask, dst->Framebuffer());
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  // Bit 8 is colour attachment 0, matching the read buffer above.
  SelectColorDrawBuffer(dst, 8);
  const bool scissor = mStateCache.SetScissorTest(false);
  gl.glBlitFramebuffer(s[0], s[1], s[0] + s[2], s[1] + s[3], d[0], d[1], d[0] + d[2], d[1] + d[3],
                       GL_COLOR_BUFFER_BIT, GL_NEAREST);
  mStateCache.SetScissorTest(scissor);
  return true;
}

// Values are consumed one record per attachment that is both requested and present: depth, then
// depth with stencil, then colours from the lowest bit. With mask 0x1A and all present, record 0
// is depth, record 1 colour 0 and record 2 colour 1. Null values clear everything to zero, depth
// included.
bool BackendGL::ClearTarget(RenderTargetBase* base, uint64_t mask, const std::array<uint32_t, 4>* values)
{
  ++mFrameStats.clears;
  DropDrawBindingMemo();
  auto* target = static_cast<RenderTargetGL*>(base);
  const bool scissor = mStateCache.SetScissorTest(false);
  mStateCache.BindFramebuffer(kGLDrawFramebufferMask, FramebufferOf(target));
  const uint64_t effective = AttachmentSetOf(target) & mask;
  size_t next = 0;
  auto record = [&]() -> std::array<uint32_t, 4> {
    if (!values) return {0, 0, 0, 0};
    return values[next++];
  };
  // Reinterprets the bits without converting the number: 0x3F800000 becomes 1.0. The stencil value
  // is used as an integer instead.
  auto asFloat = [](uint32_t w) {
    float f;
    memcpy(&f, &w, 4);
    return f;
  };
  GLbitfield bits = 0;
  if (effective & 2) {
    mStateCache.SetClearDepth(asFloat(record()[0]));
    bits |= GL_DEPTH_BUFFER_BIT;
  }
  if (effective & 4) {
    const auto r = record();
    mStateCache.SetClearDepth(asFloat(r[0]));
    mStateCache.SetClearStencil(int32_t(r[1]));
    bits |= GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;
  }
  uint64_t colours = effective & 0x78;
  auto clearColour = [&](uint64_t bit, const std::array<uint32_t, 4>& r, bool together) {
    SelectColorDrawBuffer(target, bit);
    mStateCache.SetClearColor(asFloat(r[0]), asFloat(r[1]), asFloat(r[2]), asFloat(r[3]));
    if (!together) glClear(GL_COLOR_BUFFER_BIT);
    return true;
  };
  // The first colour is held back so that it shares one glClear with depth and stencil.
  std::array<uint32_t, 4> firstRecord{};
  uint64_t firstBit = 0;
  if (colours) {
    firstBit = colours & (~colours + 1);
    colours &= colours - 1;
    firstRecord = record();
  }
  // glClear obeys the write masks, so a mask left closed by an earlier draw would leave the
  // attachment unchanged. The masks stay open on return.
  if (bits & GL_DEPTH_BUFFER_BIT) mStateCache.SetDepthMask(true);
  if (bits & GL_STENCIL_BUFFER_BIT) {
    mStateCache.SetStencilWriteMask(mStateCache.FrontStencil(), GL_FRONT, 0xFF);
    mStateCache.SetStencilWriteMask(mStateCache.BackStencil(), GL_BACK, 0xFF);
  }
  if (firstBit) mStateCache.SetColorMask(0x01010101u);
  if (firstBit && clearColour(firstBit, firstRecord, true)) bits |= GL_COLOR_BUFFER_BIT;
  glClear(bits);
  // Each further colour has its own value and draw buffer, so it needs a separate glClear, which
  // leaves depth and stencil alone.
  for (; colours; colours &= colours - 1) {
    const uint64_t bit = colours & (~colours + 1);
    clearColour(bit, record(), false);
  }
  mStateCache.SetScissorTest(scissor);
  return true;
}

bool BackendGL::ClearColor(RenderTargetBase* base, const std::array<float, 4>& rgba)
{
  if (!base) return false;
  DropDrawBindingMemo();
  auto* target = static_cast<RenderTargetGL*>(base);
  mStateCache.BindFramebuffer(kGLDrawFramebufferMask, target->Framebuffer());
  SelectColorDrawBuffer(target, 8);
  const bool scissor = mStateCache.SetScissorTest(false);
  mStateCache.SetColorMask(0x01010101u);
  // Index 0 means draw buffer 0, which the selection above points at attachment 0. The value is
  // passed directly, so the cached clear colour stays as it was.
  gl.glClearBufferfv(GL_COLOR, 0, rgba.data());
  mStateCache.SetScissorTest(scissor);
  return true;
}

bool BackendGL::ClearDepth(RenderTargetBase* base, float depth)
{
  if (!base) return false;
  DropDrawBindingMemo();
  const bool scissor = mStateCache.SetScissorTest(false);
  GLboolean write = GL_TRUE;
  // The depth write mask also applies to glClearBufferfv. It is read from GL, opened for the clear
  // and then put back, so later draws keep their depth write setting.
  glGetBooleanv(GL_DEPTH_WRITEMASK, &write);
  mStateCache.SetDepthMask(true);
  mStateCache.BindFramebuffer(kGLDrawFramebufferMask, FramebufferOf(base));
  gl.glClearBufferfv(GL_DEPTH, 0, &depth);
  mStateCache.SetDepthMask(write == GL_TRUE);
  mStateCache.SetScissorTest(scissor);
  return true;
}

// Sends the viewport only when it differs from the last one sent, the record is invalid or force
// is set. The scissor rectangle is considered only when the record enables the test.
void BackendGL::SetViewportAndScissor(const ViewportRecordGL& record, bool force)
{
  if (force) mViewportValid = false;
  if (!mViewportValid || mViewportCache.viewport != record.viewport)
    glViewport(record.viewport[0], record.viewport[1], record.viewport[2], record.viewport[3]);
  mStateCache.SetScissorTest(record.scissorEnabled != 0);
  if (record.scissorEnabled) {
    if (!mViewportValid || mViewportCache.scissor != record.scissor)
      glScissor(record.scissor[0], record.scissor[1], record.scissor[2], record.scissor[3]);
    mViewportCache.scissor = record.scissor;
  }
  mViewportCache.viewport = record.viewport;
  mViewportValid = true;
}

}  // namespace ke::render
