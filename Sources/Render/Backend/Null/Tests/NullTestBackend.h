// Test doubles around the Null backend: a backend whose render owner is the thread that
// made it (so the owner-thread paths and the run-on-owner hook are reached), counting the
// creations and writes it is asked for; and an owner queue that plays the studio's hook.
#pragma once

#include "Render/Backend/Null/BackendNull.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace ke::render::test {

inline RenderDeviceSettings NullSettings(VSyncMode vsync = VSyncMode::Disabled, uint32_t refreshRate = 0,
                                         uint8_t debugLevel = 0)
{
  RenderDeviceSettings s;
  s.deviceKind = BackendType::Null;
  s.vsyncMode = vsync;
  s.refreshRateHint = refreshRate;
  s.debugLevel = debugLevel;
  return s;
}

// A buffer that notes the thread it was destroyed on.
class ProbeBuffer final : public BufferBase
{
public:
  ProbeBuffer(BackendBase& backend, const BufferDescription& d, const char* name, std::thread::id* destroyedOn)
      : BufferBase(backend, d, name), mDestroyedOn(destroyedOn)
  {}
  ~ProbeBuffer() override
  {
    if (mDestroyedOn) *mDestroyedOn = std::this_thread::get_id();
  }

private:
  std::thread::id* mDestroyedOn;
};

class OwnedNullBackend : public BackendNull
{
public:
  explicit OwnedNullBackend(const RenderDeviceSettings& settings = NullSettings())
      : BackendNull(settings), mOwner(std::this_thread::get_id())
  {}
  ~OwnedNullBackend() override
  {
    // The probes write into this object: everything goes before its members do.
    CloseCreationQueue();
    ClearTables({&PipelineTable(), &RenderTargetTable(), &ShaderTable(), &SamplerTable(), &BufferTable(),
                 &TextureTable()});
  }

  bool IsRenderOwnerThread() override { return std::this_thread::get_id() == mOwner; }

  std::unique_ptr<BufferBase> CreateBufferStorage(const BufferDescription& d, const void*, const char* name) override
  {
    ++mBufferCreations;
    return std::make_unique<ProbeBuffer>(*this, d, name, &mBufferDestroyedOn);
  }
  bool WriteBuffer(BufferBase* b, uint64_t o, const void* d, uint64_t s, uint32_t f) override
  {
    ++mBufferWrites;
    return mWritesSucceed && BackendNull::WriteBuffer(b, o, d, s, f);
  }
  std::unique_ptr<PipelineBase> CreatePipelineStorage(const PipelineDescription& d, const char* name,
                                                      const SampledPipelineRequest*) override
  {
    ++mPipelineCreations;
    ResourceStorage* shaders[2] = {nullptr, nullptr};
    for (size_t i = 0; i < d.shaders.size() && i < 2; ++i) shaders[i] = ShaderStorageOf(d.shaders[i]);
    return std::make_unique<PipelineBase>(*this, d, shaders[0], shaders[1], RenderTargetStorageOf(d.renderTarget),
                                          name);
  }
  std::unique_ptr<RenderTargetBase> CreateRenderTargetStorage(const RenderTargetStorageDescription& d,
                                                              const std::vector<TextureBase*>& t, const char* name,
                                                              const uint32_t* m, const uint32_t* l, bool mv) override
  {
    ++mRenderTargetCreations;
    return BackendNull::CreateRenderTargetStorage(d, t, name, m, l, mv);
  }

  bool BeginRegion(const char* label) override
  {
    mRegionStage = GetFrameStage();
    mRegionThread = std::this_thread::get_id();
    return BackendNull::BeginRegion(label);
  }

  std::thread::id mOwner;
  std::thread::id mBufferDestroyedOn;
  std::thread::id mRegionThread;
  uint32_t mRegionStage = 0;
  int mBufferCreations = 0, mBufferWrites = 0, mPipelineCreations = 0, mRenderTargetCreations = 0;
  bool mWritesSucceed = true;
};

// The studio's owner hook: calls from other threads queue here and the owner runs them in
// Pump. A waiting queue blocks the caller until its call ran; a non-waiting one answers
// true at once and runs the call later.
class OwnerQueue
{
public:
  explicit OwnerQueue(bool wait) : mWait(wait) {}

  static bool Hook(void* context, RunOnOwnerThunk thunk, void* closure)
  {
    auto& q = *static_cast<OwnerQueue*>(context);
    std::unique_lock lock(q.mMutex);
    if (q.mRefuse) return false;
    const uint64_t ticket = ++q.mPosted;
    q.mCalls.push_back({thunk, closure});
    q.mChanged.notify_all();
    if (q.mWait) q.mChanged.wait(lock, [&] { return q.mRan >= ticket; });
    return true;
  }

  // Runs what is queued; with `until`, waits for that many calls first.
  void Pump(uint64_t until = 0)
  {
    std::unique_lock lock(mMutex);
    mChanged.wait(lock, [&] { return mPosted >= until; });
    while (!mCalls.empty()) {
      auto [thunk, closure] = mCalls.front();
      mCalls.pop_front();
      lock.unlock();
      thunk(closure);
      lock.lock();
      ++mRan;
      mChanged.notify_all();
    }
  }

  bool mRefuse = false;

private:
  struct Call
  {
    RunOnOwnerThunk thunk;
    void* closure;
  };
  bool mWait;
  std::mutex mMutex;
  std::condition_variable mChanged;
  std::deque<Call> mCalls;
  uint64_t mPosted = 0;
  uint64_t mRan = 0;
};

} // namespace ke::render::test
