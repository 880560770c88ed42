// One frame in the shell's order: admit, begin, record, publish, apply. The application
// shell's frame step does the same around its pre-render passes; tests and tools that run
// the frame path without the shell use this driver.
#pragma once

#include "Render/Backend/Common/FrameBuilder.h"

#include <cstdint>
#include <functional>

namespace ke::render {

class FrameRecorder;

// The shell's frame stages, as the frame driver sets the thread's frame-stage value.
enum class FrameStage : uint32_t { None = 0, Admit = 1, Record = 2, Publish = 3, Apply = 4 };

struct FrameDriverResult
{
  bool admitted = false;  // a ticket was granted
  bool deferred = false;  // the backend deferred the frame
  bool recorded = false;  // BeginFrame succeeded
  bool published = false; // PublishFrame returned true
  bool applied = false;   // Apply returned true
};

class FrameDriver
{
public:
  FrameDriver(FrameRecorder& recorder, FrameBackend& backend) : mRecorder(recorder), mBackend(backend) {}

  // Runs one frame; `record` runs the frame's recording (the pre-render passes) and may
  // return false to abandon the frame, which is then failed and still published and applied.
  FrameDriverResult RunFrame(const std::function<bool(FrameRecorder&)>& record);

  uint64_t FrameIndex() const noexcept { return mFrameIndex; }

private:
  FrameRecorder& mRecorder;
  FrameBackend& mBackend;
  uint64_t mFrameIndex = 0;
  uint64_t mBeginCounter = 0;
};

} // namespace ke::render
