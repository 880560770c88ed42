// Asynchronous readback: a GPU copy into a staging buffer marked by a fence, polled without
// waiting from the per-loop service, mapped once the fence has signalled. At most four
// readbacks at a time (the shared readback table); owner thread only.
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/OpenGL/FrameReplayGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/Common/ReadbackTable.h"

#include <cstring>

namespace ke::render {

namespace {

const GLEntryPointTable& gl = GLEntryPoints;
constexpr uint32_t kCopyWriteTarget = 5;

GLuint BoundName(GLenum binding)
{
  GLint v = 0;
  glGetIntegerv(binding, &v);
  return GLuint(v);
}

} // namespace

// One readback's staging buffer and the fence that says its copy has landed.
struct ReadbackStagingGL
{
  uint64_t id = 0;
  ResourceRef buffer;
  uint32_t glName = 0;
  GLsync fence = nullptr;
};

struct ReadbackTableGL
{
  using Staging = ReadbackStagingGL;

  explicit ReadbackTableGL(BackendGL& owner) : backend(owner) {}
  ~ReadbackTableGL()
  {
    for (Staging& s : staging) ReleaseStaging(s);
  }

  Staging* StagingOf(uint64_t id)
  {
    for (Staging& s : staging)
      if (s.id == id) return &s;
    for (Staging& s : staging)
      if (s.id == 0) {
        s.id = id;
        return &s;
      }
    return nullptr;
  }

  bool AllocateStaging(Staging& s, uint64_t size)
  {
    backend.BufferTable().ProcessPendingReleases();
    const GLuint saved = BoundName(GL_COPY_WRITE_BUFFER_BINDING);
    BufferDescription d;
    d.name = "Readback staging";
    d.type = 6;
    d.usage = ResourceUsage::Stream;
    d.usageFlags = 2;
    d.size = size;
    d.readback = 1;
    ResourceHandle handle = backend.CreateBuffer(d, nullptr, "Readback staging", 0);
    auto* buffer = static_cast<BufferGL*>(backend.BufferStorageOf(handle));
    s.buffer = buffer ? ResourceRef(std::move(handle), buffer) : ResourceRef();
    s.glName = buffer ? buffer->GLName() : 0;
    const bool ok = s.glName != 0 && glGetError() == GL_NO_ERROR;
    if (!ok) s.glName = 0;
    backend.StateCache().BindBuffer(kCopyWriteTarget, saved && gl.glIsBuffer(saved) ? saved : 0);
    return ok;
  }

  void ReleaseStaging(Staging& s)
  {
    if (s.fence) gl.glDeleteSync(s.fence);
    s.buffer = ResourceRef();
    s.glName = 0;
    s.fence = nullptr;
  }

  void SubmitStaging(Staging& s, bool copied)
  {
    if (copied) {
      s.fence = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
      if (s.fence) {
        glFlush();
        return;
      }
    }
    const uint64_t id = s.id;
    ReleaseStaging(s);
    s.id = 0;
    table.Complete(id, {}, false);
  }

  uint64_t RequestPixels(TextureGL* texture, uint32_t width, uint32_t height)
  {
    if (width < 1 || width > 16384 || height < 1 || height > 16384) return 0;
    if (texture) {
      const TextureDescription& d = texture->Description();
      if (d.type != TextureType::Texture2D || (d.format != PixelFormat::RGBA8888 && d.format != PixelFormat::A8) ||
          d.flags > 1)
        return 0;
    }
    const uint64_t size = uint64_t(width) * height * 4;
    const uint64_t id = table.Reserve(size, width, height);
    if (id == 0) return 0;
    Staging* s = StagingOf(id);
    bool copied = false;
    if (s && AllocateStaging(*s, size)) {
      StateCacheGL& cache = backend.StateCache();
      const GLuint pack = BoundName(GL_PIXEL_PACK_BUFFER_BINDING);
      const GLuint read = BoundName(GL_READ_FRAMEBUFFER_BINDING);
      GLint skipPixels = 0, skipRows = 0;
      glGetIntegerv(GL_PACK_SKIP_PIXELS, &skipPixels);
      glGetIntegerv(GL_PACK_SKIP_ROWS, &skipRows);
      GLuint temporary = 0;
      if (texture) {
        gl.glGenFramebuffers(1, &temporary);
        cache.BindFramebuffer(kGLReadFramebufferMask, temporary);
        gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture->GLName(), 0);
        glReadBuffer(GL_COLOR_ATTACHMENT0);
      } else {
        cache.BindFramebuffer(kGLReadFramebufferMask, backend.DefaultFramebuffer());
      }
      if (gl.glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
        cache.SetPackAlignment(1);
        cache.SetPackRowLength(0);
        glPixelStorei(GL_PACK_SKIP_PIXELS, 0);
        glPixelStorei(GL_PACK_SKIP_ROWS, 0);
        gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, s->glName);
        glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        copied = glGetError() == GL_NO_ERROR;
      }
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, pack);
      glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
      glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
      cache.BindFramebuffer(kGLReadFramebufferMask, read);
      if (temporary) {
        cache.ForgetFramebuffer(temporary);
        gl.glDeleteFramebuffers(1, &temporary);
      }
    }
    if (s) SubmitStaging(*s, copied);
    else table.Complete(id, {}, false);
    return id;
  }

  void PollStaging()
  {
    for (Staging& s : staging) {
      if (!s.fence) continue;
      const GLenum r = gl.glClientWaitSync(s.fence, 0, 0);
      if (r == GL_TIMEOUT_EXPIRED) continue;
      const bool signalled = r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
      ReadbackEntry* e = table.Find(s.id);
      std::vector<uint8_t> bytes;
      bool ok = false;
      if (signalled && e && !e->abandoned) {
        bytes.resize(size_t(e->size));
        const GLuint saved = BoundName(GL_COPY_READ_BUFFER_BINDING);
        gl.glBindBuffer(GL_COPY_READ_BUFFER, s.glName);
        if (void* p = gl.glMapBufferRange(GL_COPY_READ_BUFFER, 0, GLsizeiptr(e->size), GL_MAP_READ_BIT)) {
          std::memcpy(bytes.data(), p, bytes.size());
          ok = gl.glUnmapBuffer(GL_COPY_READ_BUFFER) == GL_TRUE;
        }
        gl.glBindBuffer(GL_COPY_READ_BUFFER, saved);
      }
      const uint64_t id = s.id;
      ReleaseStaging(s);
      s.id = 0;
      table.Complete(id, std::move(bytes), ok);
    }
  }

  BackendGL& backend;
  ReadbackTable table;
  std::array<Staging, ReadbackTable::kEntries> staging{};
};

void ReadbackTableDeleter::operator()(ReadbackTableGL* table) const noexcept { delete table; }

ReadbackTableGL& BackendGL::Readbacks()
{
  if (!mReadbacks) mReadbacks.reset(new ReadbackTableGL(*this));
  return *mReadbacks;
}

uint64_t BackendGL::RequestBufferReadback(BufferBase* base, uint64_t offset, uint64_t size)
{
  if (!IsRenderOwnerThread()) return 0;
  auto* buffer = dynamic_cast<BufferGL*>(base);
  if (!buffer || &buffer->Backend() != this || size == 0) return 0;
  const uint64_t total = buffer->Description().size;
  if (offset > total || size > total - offset) return 0;
  ReadbackTableGL& t = Readbacks();
  const uint64_t id = t.table.Reserve(size, 0, 0);
  if (id == 0) return 0;
  ReadbackTableGL::Staging* s = t.StagingOf(id);
  if (!s) {
    t.table.Complete(id, {}, false);
    return id;
  }
  bool copied = false;
  if (t.AllocateStaging(*s, size)) {
    const GLuint read = BoundName(GL_COPY_READ_BUFFER_BINDING), write = BoundName(GL_COPY_WRITE_BUFFER_BINDING);
    gl.glBindBuffer(GL_COPY_READ_BUFFER, buffer->GLName());
    gl.glBindBuffer(GL_COPY_WRITE_BUFFER, s->glName);
    gl.glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, GLintptr(offset), 0, GLsizeiptr(size));
    copied = glGetError() == GL_NO_ERROR;
    gl.glBindBuffer(GL_COPY_READ_BUFFER, read);
    gl.glBindBuffer(GL_COPY_WRITE_BUFFER, write);
  }
  t.SubmitStaging(*s, copied);
  return id;
}

uint64_t BackendGL::RequestTextureReadback(TextureBase* base)
{
  if (!IsRenderOwnerThread()) return 0;
  auto* texture = dynamic_cast<TextureGL*>(base);
  if (!texture || &texture->Backend() != this) return 0;
  return Readbacks().RequestPixels(texture, texture->Description().width, texture->Description().height);
}

uint64_t BackendGL::RequestSurfaceReadback()
{
  if (!IsRenderOwnerThread()) return 0;
  SwapChainInfo info;
  if (!QuerySwapChainInfo(info)) return 0;
  return Readbacks().RequestPixels(nullptr, info.width, info.height);
}

void BackendGL::ServiceReadbacks()
{
  if (IsRenderOwnerThread() && mReadbacks) mReadbacks->PollStaging();
}

uint8_t BackendGL::IsReadbackReady(uint64_t id)
{
  if (!IsRenderOwnerThread() || !mReadbacks || id == 0) return 0;
  const ReadbackEntry* e = mReadbacks->table.Find(id);
  return e && !e->abandoned ? e->state : 0;
}

bool BackendGL::TakeReadbackResult(uint64_t id, ReadbackResult& out)
{
  if (!IsRenderOwnerThread() || !mReadbacks || id == 0) return false;
  ReadbackEntry* e = mReadbacks->table.Find(id);
  if (!e || e->abandoned || e->state == 1) return false;
  out.state = e->state;
  out.width = e->width;
  out.height = e->height;
  out.data = e->state == 2 ? std::move(e->result) : std::vector<uint8_t>();
  mReadbacks->table.ReleaseEntry(*e);
  return true;
}

void BackendGL::ReleaseReadback(uint64_t id)
{
  if (!IsRenderOwnerThread() || !mReadbacks || id == 0) return;
  ReadbackEntry* e = mReadbacks->table.Find(id);
  if (!e) return;
  if (e->state == 1) e->abandoned = 1;
  else mReadbacks->table.ReleaseEntry(*e);
}

ReadbackStatistics BackendGL::GetReadbackStatistics()
{
  ReadbackStatistics s;
  if (!IsRenderOwnerThread() || !mReadbacks) return s;
  s.reserved = mReadbacks->table.ReservedBytes();
  for (const ReadbackTableGL::Staging& st : mReadbacks->staging) {
    if (st.id == 0) continue;
    const ReadbackEntry* e = mReadbacks->table.Find(st.id);
    if (e && st.glName) s.staging += e->size;
  }
  for (const ReadbackEntry& e : mReadbacks->table.Entries()) s.results += e.result.size();
  s.requests = mReadbacks->table.EntriesInUse();
  return s;
}

void BackendGL::ReleaseReadbacks()
{
  mIdleCheck.reset();
  mReadbacks.reset();
}

// ---------------------------------------------------------------------------------------
// Idle completion check: without a frame started or presented, a readback of a buffer the
// check made comes back intact and the buffer is retired through a fence.

struct IdleCheckGL
{
  ~IdleCheckGL()
  {
    if (fence) gl.glDeleteSync(fence);
  }
  GLsync fence = nullptr;
  ResourceRef buffer; // retired once the fence has signalled
  uint64_t readback = 0;
  uint64_t presentedAtStart = 0;
  uint32_t polls = 0;
  bool finished = false;
};

void IdleCheckDeleter::operator()(IdleCheckGL* check) const noexcept { delete check; }

bool BackendGL::RunIdleCompletionSelfCheck()
{
  static constexpr uint8_t kPattern[8] = {0x4B, 0x45, 0x49, 0x44, 0x4C, 0x45, 0x01, 0xFE};
  if (mIdleCheck && mIdleCheck->finished) return true;
  if (!IsRenderOwnerThread()) return false;
  auto fail = [&](const char* reason) {
    ReleaseReadback(mIdleCheck->readback);
    mIdleCheck->finished = true;
    KE_LOG_ERROR("RenderIdleCompletionCheck: FAILED ({})", reason);
    return true;
  };
  if (!mIdleCheck) {
    mIdleCheck.reset(new IdleCheckGL());
    IdleCheckGL& c = *mIdleCheck;
    c.presentedAtStart = mPresentedFrames;
    BufferDescription d;
    d.name = "Idle retirement diagnostic";
    d.size = sizeof kPattern;
    d.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
    ResourceHandle handle = CreateBuffer(d, kPattern, "Idle retirement diagnostic", 0);
    BufferBase* storage = BufferStorageOf(handle);
    if (!storage) return fail("allocation");
    c.readback = RequestBufferReadback(storage, 0, sizeof kPattern);
    c.fence = GLsync(FrameFenceRing::InsertFence(nullptr));
    c.buffer = ResourceRef(std::move(handle), storage);
    if (!c.fence || c.readback == 0) return fail("GPU submission");
    return false;
  }
  IdleCheckGL& c = *mIdleCheck;
  if (mPresentedFrames != c.presentedAtStart) return fail("present occurred during idle check");
  ++c.polls;
  if (c.fence) {
    const GLenum r = gl.glClientWaitSync(c.fence, 0, 0);
    if (r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED) {
      gl.glDeleteSync(c.fence);
      c.fence = nullptr;
      c.buffer = ResourceRef();
    } else if (r != GL_TIMEOUT_EXPIRED) {
      return fail("fence");
    }
  }
  const uint8_t state = IsReadbackReady(c.readback);
  if (state == 0 || state == 3) return fail("readback");
  if (state != 2 || c.fence) {
    if (c.polls < 600) return false;
    return fail("completion timeout");
  }
  ReadbackResult result;
  if (!TakeReadbackResult(c.readback, result) || result.data.size() != sizeof kPattern ||
      std::memcmp(result.data.data(), kPattern, sizeof kPattern) != 0)
    return fail("owned readback bytes");
  c.finished = true;
  KE_LOG_INFO("RenderIdleCompletionCheck: PASSED (owner service, fenced retirement, owned readback, no StartFrame or "
              "Present)");
  return true;
}

}  // namespace ke::render
