// Asynchronous readback: a GPU copy into a staging buffer marked by a fence, polled without
// waiting from the per-loop service, mapped once the fence has signalled. At most four
// readbacks at a time (the shared readback table); owner thread only.
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/OpenGL/FrameReplayGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"
#include "Render/Backend/Common/ReadbackTable.h"

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace ke::render {

namespace {

const GLEntryPointTable& gl = GLEntryPoints;
constexpr uint32_t kCopyWriteTarget = 5;

// Asks GL itself for the name bound at a binding point, so that code which binds directly can put
// the same name back afterwards.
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
  // The id of the table entry this slot serves; 0 marks the slot free.
  uint64_t id = 0;
  ResourceRef buffer;
  uint32_t glName = 0;
  GLsync fence = nullptr;
};

// Joins the shared table, whose entries carry state and result, to staging slots that own the GL
// objects. A request reserves an entry, claims a slot under the same id, issues its copy and ends
// in SubmitStaging; PollStaging later completes the entry and frees the slot, before the caller
// takes the result.
struct ReadbackTableGL
{
  using Staging = ReadbackStagingGL;

  explicit ReadbackTableGL(BackendGL& owner) : backend(owner) {}
  ~ReadbackTableGL()
  {
    for (Staging& s : staging) ReleaseStaging(s);
  }

  // Finds the slot carrying the id, or else claims a free one for it, so a lookup of an unknown id
  // has a side effect. The id must not be 0, which would match a free slot without claiming it.
  // Null when every slot is taken.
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
    // Restores through the state cache; a saved name that is no longer a buffer is replaced by 0,
    // since a core context refuses to bind a name it does not know.
    backend.StateCache().BindBuffer(kCopyWriteTarget, saved && gl.glIsBuffer(saved) ? saved : 0);
    return ok;
  }

  // Leaves the id in place: callers still need it to complete the table entry and then zero it to
  // free the slot.
  void ReleaseStaging(Staging& s)
  {
    if (s.fence) gl.glDeleteSync(s.fence);
    s.buffer = ResourceRef();
    s.glName = 0;
    s.fence = nullptr;
  }

  // Ends a request's issue phase: either the slot holds a fence for PollStaging to watch, or the
  // entry is completed as failed at once. Without the second path an unfenced entry would stay
  // pending for good, as the poll skips it.
  void SubmitStaging(Staging& s, bool copied)
  {
    if (copied) {
      // Must follow the copy in the command stream, because the fence covers only commands issued
      // before it.
      s.fence = gl.glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
      if (s.fence) {
        // PollStaging waits without the flush flag, so an unflushed fence could sit in the command
        // queue and never signal.
        glFlush();
        return;
      }
    }
    const uint64_t id = s.id;
    ReleaseStaging(s);
    s.id = 0;
    table.Complete(id, {}, false);
  }

  // Reads the texture, or the default framebuffer when it is null. 0 means the request was
  // refused; a request that fails after reservation still returns its id, and the caller learns of
  // the failure from the entry's state.
  uint64_t RequestPixels(TextureGL* texture, uint32_t width, uint32_t height)
  {
    if (width < 1 || width > 16384 || height < 1 || height > 16384) return 0;
    if (texture) {
      const TextureDescription& d = texture->Description();
      if (d.type != TextureType::Texture2D || (d.format != PixelFormat::RGBA8888 && d.format != PixelFormat::A8) ||
          d.flags > 1)
        return 0;
    }
    // Four bytes a pixel even for A8, as the read asks for RGBA: 100 x 50 reserves 20000 bytes.
    // The cast makes the product 64-bit.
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
        // With a pack buffer bound the null pointer is offset 0 in it, and the pixels land there
        // rather than in client memory. GL rows start at the bottom of the image.
        glReadPixels(0, 0, GLsizei(width), GLsizei(height), GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        copied = glGetError() == GL_NO_ERROR;
      }
      gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, pack);
      glPixelStorei(GL_PACK_SKIP_PIXELS, skipPixels);
      glPixelStorei(GL_PACK_SKIP_ROWS, skipRows);
      cache.BindFramebuffer(kGLReadFramebufferMask, read);
      // Only after the old framebuffer is bound again; the cache has to forget the name because GL
      // may hand it out for a new framebuffer.
      if (temporary) {
        cache.ForgetFramebuffer(temporary);
        gl.glDeleteFramebuffers(1, &temporary);
      }
    }
    if (s) SubmitStaging(*s, copied);
    else table.Complete(id, {}, false);
    return id;
  }

  // Checks each fenced slot with a zero timeout, so it does not wait for the GPU, and a busy slot
  // does not hold up those after it.
  void PollStaging()
  {
    for (Staging& s : staging) {
      if (!s.fence) continue;
      const GLenum r = gl.glClientWaitSync(s.fence, 0, 0);
      if (r == GL_TIMEOUT_EXPIRED) continue;
      // A failed wait also gets past this point and completes the entry as failed, so a broken
      // fence cannot hold a slot forever.
      const bool signalled = r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED;
      ReadbackEntry* e = table.Find(s.id);
      std::vector<uint8_t> bytes;
      bool ok = false;
      // An abandoned entry keeps its slot until the fence signals, since the copy may still be
      // writing the buffer; it is then completed without being mapped.
      if (signalled && e && !e->abandoned) {
        bytes.resize(size_t(e->size));
        const GLuint saved = BoundName(GL_COPY_READ_BUFFER_BINDING);
        gl.glBindBuffer(GL_COPY_READ_BUFFER, s.glName);
        if (void* p = gl.glMapBufferRange(GL_COPY_READ_BUFFER, 0, GLsizeiptr(e->size), GL_MAP_READ_BIT)) {
          std::memcpy(bytes.data(), p, bytes.size());
          // GL_FALSE from the unmap means the contents may have been lost while mapped, so the
          // copied bytes do not count.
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
  // One slot per table entry: a slot is freed just before its entry completes, so a newly reserved
  // entry finds one.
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
  // Compares by subtraction so that the sum cannot wrap: with 100 bytes in all, offset 60 leaves
  // 40, and a size of 50 is refused.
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

// Only reports the entry's state and does not poll, so ServiceReadbacks must run in between for a
// pending one to move on. 0 covers an unknown or abandoned id and a call from another thread.
uint8_t BackendGL::IsReadbackReady(uint64_t id)
{
  if (!IsRenderOwnerThread() || !mReadbacks || id == 0) return 0;
  const ReadbackEntry* e = mReadbacks->table.Find(id);
  return e && !e->abandoned ? e->state : 0;
}

// Hands the result over once: the bytes are moved out and the entry is freed, so the same id then
// yields false. State 1 is pending; a finished readback that failed still returns true, with its
// state and no data.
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
  // A pending copy still owns its staging slot, so the entry is only marked here and PollStaging
  // completes it later.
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

// The check's own GPU timeline: two fence slots in issue order, one value reserved at a
// time, and the references each value keeps alive until its fence has signalled.
struct IdleTimelineGL
{
  struct Slot
  {
    // 0 marks an empty slot, as issued values start at 1.
    uint64_t value = 0;
    GLsync sync = nullptr;
  };
  struct Retirement
  {
    uint64_t value = 0;
    std::vector<ResourceRef> refs;
  };
  static constexpr uint32_t kSlots = 2;
  static constexpr size_t kSpareLists = 4;

  IdleTimelineGL() : thread(std::this_thread::get_id()) {}
  ~IdleTimelineGL() { Shutdown(); }
  IdleTimelineGL(const IdleTimelineGL&) = delete;
  IdleTimelineGL& operator=(const IdleTimelineGL&) = delete;

  // Admission: the next value, unless the timeline or a fence failed, a value is already
  // reserved, both slots are in flight or the values ran out.
  bool Reserve(uint64_t& value)
  {
    if (failed || fenceFailed || reserved != 0 || inFlight >= kSlots || lastIssued == ~0ull) return false;
    value = reserved = ++lastIssued;
    return true;
  }
  // A fence for the reserved value in the next slot; a null sync marks the fence failed.
  bool Insert()
  {
    GLsync sync = GLsync(FrameFenceRing::InsertFence(sink));
    // The slot after those in flight: with head 1 and one in flight, (1 + 1) & 1 is slot 0.
    Slot& slot = ring[(head + inFlight) & 1];
    slot = {reserved, sync};
    ++inFlight;
    reserved = 0;
    if (!sync) fenceFailed = 1;
    return sync != nullptr;
  }
  void Retire(uint64_t value, ResourceRef ref)
  {
    std::vector<ResourceRef> refs;
    if (!spare.empty()) {
      refs = std::move(spare.back());
      spare.pop_back();
    }
    refs.push_back(std::move(ref));
    awaiting += refs.size();
    retirements.push_back({value, std::move(refs)});
  }
  // Retires every signalled fence from the head without waiting; false when a wait fails.
  bool Poll()
  {
    while (inFlight > 0) {
      Slot& slot = ring[head];
      const GLenum r = gl.glClientWaitSync(slot.sync, 0, 0);
      // Fences signal in issue order, so a head still pending means the next one is pending too.
      if (r == GL_TIMEOUT_EXPIRED) break;
      if (r != GL_ALREADY_SIGNALED && r != GL_CONDITION_SATISFIED) {
        fenceFailed = 1;
        return false;
      }
      gl.glDeleteSync(slot.sync);
      lastCompleted = slot.value;
      slot = {};
      head ^= 1;
      --inFlight;
    }
    return true;
  }
  // Releases what every completed value kept alive; emptied lists are kept for reuse.
  void ReleaseCompleted()
  {
    for (auto it = retirements.begin(); it != retirements.end();) {
      if (it->value > lastCompleted) {
        ++it;
        continue;
      }
      awaiting -= it->refs.size();
      it->refs.clear();
      if (spare.size() < kSpareLists) spare.push_back(std::move(it->refs));
      it = retirements.erase(it);
    }
  }
  void Shutdown()
  {
    if (shut) return;
    shut = 1;
    for (uint32_t i = 0; i < inFlight; ++i) {
      Slot& slot = ring[(head + i) & 1];
      if (slot.sync && gl.glDeleteSync) {
        gl.glDeleteSync(slot.sync);
        if (sink) ++sink->fenceDeletions;
      }
      slot = {};
    }
    inFlight = 0;
    retirements.clear();
    spare.clear();
    awaiting = 0;
  }

  BackendFrameStats* sink = nullptr; // none for the check
  std::thread::id thread;
  Slot ring[kSlots];
  uint32_t head = 0;
  uint32_t inFlight = 0;
  uint64_t lastIssued = 0;
  uint64_t reserved = 0;
  uint64_t lastCompleted = 0;
  uint8_t fenceFailed = 0;
  uint8_t failed = 0;
  uint8_t shut = 0;
  std::vector<Retirement> retirements;
  std::vector<std::vector<ResourceRef>> spare;
  uint64_t awaiting = 0; // references not yet released
};

struct IdleCheckGL
{
  std::unique_ptr<IdleTimelineGL> timeline;
  uint64_t readback = 0;
  uint64_t presentedAtStart = 0;
  uint32_t polls = 0;
  bool started = false;
  bool finished = false;
};

void IdleCheckDeleter::operator()(IdleCheckGL* check) const noexcept { delete check; }

// Returns true when the check is over, passed or failed, and false when it has to be called again.
// The first call issues the readback, later ones poll; since this method does not service
// readbacks itself, ServiceReadbacks has to run between calls.
bool BackendGL::RunIdleCompletionSelfCheck()
{
  static constexpr uint8_t kPattern[8] = {0x4B, 0x45, 0x49, 0x44, 0x4C, 0x45, 0x01, 0xFE};
  if (mIdleCheck && mIdleCheck->finished) return true;
  if (!IsRenderOwnerThread()) return false;
  if (!mIdleCheck) mIdleCheck.reset(new IdleCheckGL());
  IdleCheckGL& c = *mIdleCheck;
  // A failed check keeps its timeline until the backend goes.
  auto fail = [&](const char* reason) {
    // Id 0 is ignored by ReleaseReadback, so this also serves failures before the request.
    ReleaseReadback(c.readback);
    c.finished = true;
    KE_LOG_ERROR("RenderIdleCompletionCheck: FAILED ({})", reason);
    return true;
  };
  if (!c.timeline) c.timeline = std::make_unique<IdleTimelineGL>();
  IdleTimelineGL& t = *c.timeline;
  if (!c.started) {
    c.started = true;
    c.presentedAtStart = mPresentedFrames;
    BufferDescription d;
    d.name = "Idle retirement diagnostic";
    d.size = sizeof kPattern;
    d.usageFlags = uint32_t(GfxIBufferUsage::UsageVertexBufferBIT);
    ResourceHandle handle = CreateBuffer(d, kPattern, "Idle retirement diagnostic", 0);
    BufferBase* storage = BufferStorageOf(handle);
    if (!storage) return fail("allocation");
    uint64_t value = 0;
    if (!t.Reserve(value)) return fail("timeline admission");
    // Order matters: the copy is issued before Insert places its fence, and the reference is
    // retired under that fence's value, so the source buffer outlives the copy.
    c.readback = RequestBufferReadback(storage, 0, sizeof kPattern);
    const bool fenced = t.Insert();
    t.Retire(value, ResourceRef(std::move(handle), storage));
    if (fenced && c.readback != 0) return false;
    return fail("GPU submission");
  }
  if (mPresentedFrames != c.presentedAtStart) return fail("present occurred during idle check");
  ++c.polls;
  if (t.failed || t.fenceFailed) return fail("fence");
  if (!t.Poll()) return fail("fence");
  t.ReleaseCompleted();
  const uint8_t state = IsReadbackReady(c.readback);
  if (state == 0 || state == 3) return fail("readback");
  // Both the readback and the release of the buffer must be done; the 600th poll that finds either
  // open gives up.
  if (state != 2 || t.awaiting != 0) {
    if (c.polls < 600) return false;
    return fail("completion timeout");
  }
  ReadbackResult result;
  if (!TakeReadbackResult(c.readback, result) || result.data.size() != sizeof kPattern ||
      std::memcmp(result.data.data(), kPattern, sizeof kPattern) != 0)
    return fail("owned readback bytes");
  c.finished = true;
  c.timeline.reset();
  KE_LOG_INFO("RenderIdleCompletionCheck: PASSED (owner service, fenced retirement, owned readback, no StartFrame or "
              "Present)");
  return true;
}

}  // namespace ke::render
