// ke::studio::RenderPixelCheck: the render pixel self-check the studio's frame drives. The
// check itself (its cases, readbacks and judges) belongs to studio rendering; the studio
// holds at most one and calls its two hooks while it has not finished, each hook stepping
// only its own states.
#pragma once

#include <atomic>
#include <cstdint>

namespace ke::render {
class BackendBase;
class PreRender;
} // namespace ke::render

namespace ke::studio {

class RenderPixelCheck {
public:
  static constexpr uint32_t kCreateResources = 0;
  static constexpr uint32_t kWaitTargets = 1;
  static constexpr uint32_t kRenderEffect = 2;
  static constexpr uint32_t kRequestReadback = 3;
  static constexpr uint32_t kWaitReadback = 4;
  static constexpr uint32_t kFinished = 5;

  virtual ~RenderPixelCheck() = default;

  uint32_t GetState() const noexcept { return mState.load(); }
  bool IsFinished() const noexcept { return GetState() == kFinished; }

  // During the pre-render of a recorded frame on a GPU device: the current case's set-up
  // and recording.
  virtual void RunCase(render::PreRender& preRender) = 0;
  // After that frame was published and replayed, on the render owner: the readback.
  virtual void PollReadback(render::BackendBase& backend) = 0;

protected:
  std::atomic<uint32_t> mState{kCreateResources};
};

} // namespace ke::studio
