// A fullscreen pass as a pass recorder fills it: which built-in pipeline, which inputs feed
// the description's texture slots, where the output goes and the constant values; and the
// result code every pass recorder returns.
#pragma once

#include <array>
#include <cstdint>

namespace ke::render {

struct FullscreenPassRecord
{
  uint64_t targetRef = 0;   // filled by RecordFullscreenPass
  uint64_t pipelineRef = 0; // filled by RecordFullscreenPass; 0 without a pipeline
  uint64_t extraTextureA = 0; // input code 8
  uint64_t extraTextureB = 0; // input code 9
  uint32_t kind = 0;          // 0: a plain copy without pipeline
  uint32_t stage = 0;         // render stage
  std::array<uint8_t, 4> inputs{};
  uint8_t outputMode = 0; // scratch class 0-3, or 4: the target itself
  uint8_t copyBack = 0;
  uint8_t stencilOutput = 0;
  uint8_t clearOutput = 0;
  uint8_t reciprocalSize = 0;
  uint8_t finishPipeline = 0;
  std::array<float, 64> floatSlots{};
  std::array<int32_t, 2> intSlots{};
};

enum class FullscreenPassResult : int32_t {
  Recorded = 0,
  Skipped = 1,  // no frame records, the target lacks what the pass needs, an input is not ready
  Building = 2, // a pipeline the pass needs is still being built
  Failed = 3,   // an invalid argument, an unusable resource, or the recorder refused
};

// Input codes of a texture slot.
inline constexpr uint8_t kPassInputNone = 0;
inline constexpr uint8_t kPassInputColor0 = 1;
inline constexpr uint8_t kPassInputColor1 = 2;
inline constexpr uint8_t kPassInputDepth = 3;
inline constexpr uint8_t kPassInputExtraA = 8;
inline constexpr uint8_t kPassInputExtraB = 9;
inline constexpr uint8_t kPassOutputTarget = 4;

// Output modes: the replay's scratch output of a size class (full, half, half, one eighth
// as R32f), or the target itself.
enum class ScratchTargetClass : uint8_t { Full = 0, HalfA = 1, HalfB = 2, Eighth = 3, Target = 4 };

inline constexpr uint32_t kRenderStageEnvironmentConvolution = 20;

// The accumulated per-frame constant timings (seconds) the draw recorders add to.
struct ConstantTimingBlock
{
  double prepare = 0.0;
  double record = 0.0;
  double batchBegin = 0.0;
  double batched = 0.0;
};

} // namespace ke::render
