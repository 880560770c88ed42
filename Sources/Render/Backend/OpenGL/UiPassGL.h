#pragma once
// UI window passes on GL and the pass resources the fullscreen and UI passes keep between
// frames: a window's geometry is uploaded into cached buffers at publication, each draw
// command's constants are captured into the frame's loose block list, and at replay the
// commands draw indexed from the window's buffers with the nearest or linear pipeline.
#include "Render/Backend/Common/FrameRecording.h"
#include "Render/Backend/Common/ReplayResources.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/FrameReplayGL.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace ke::render {

class PipelineGL;
class RenderTargetBase;
class SamplerBase;
class TextureBase;
struct BackendFrameStats;

inline constexpr uint32_t kUiVertexLayout = 6;
inline constexpr uint32_t kUiVertexElementCount = 9;
inline constexpr uint32_t kUiRenderStage = 4;

// Fills `out` with the vertex elements of a built-in layout; 0 for a layout without one or
// an `out` too small. Layout 6 is the 44-byte UI vertex.
uint32_t BuiltinVertexElements(uint32_t layoutId, std::span<VertexStreamElement> out) noexcept;

// The cache key of a window's uploaded geometry. The front end copies a window's mesh into
// a fresh holder every frame, so neither the holder's address nor a frame counter says
// whether it changed: the key is the window's place in the frame (its buffers follow it
// from frame to frame) and a hash of the vertex and index bytes (never 0, the failed mark).
UiWindowKey UiWindowKeyOf(uint32_t windowIndex, const UiGeometry& geometry) noexcept;

struct StencilOutputKey
{
  uint64_t source = 0;  // the source target's identity
  uint64_t depth = 0;   // its depth-stencil texture's
  uint64_t colour = 0;  // the scratch colour texture's
  bool operator==(const StencilOutputKey&) const = default;
};

// Owned by the GL backend and made on first use by the pass preparations.
struct ReplayPassResourcesGL
{
  ResourceRef stencilOutput; // "Fullscreen stencil output"
  StencilOutputKey stencilKey;
  UiWindowBufferCache uiBuffers;
  uint64_t uiGeneration = 0;
};

// What the pass code needs of the replay that runs it.
class ReplayPassHostGL
{
public:
  virtual ~ReplayPassHostGL() = default;
  virtual bool PassWaitsForProgram(const PipelineGL* pipeline, uint64_t frameIndex) = 0;
  virtual bool PassFirstReport(std::string_view category, std::string_view detail, uint64_t key) = 0;
  virtual bool PassBindBlocks(FrameRecording& frame, const CapturedConstantBlock* blocks, size_t count) = 0;
  virtual BackendFrameStats* PassStats() = 0;
  virtual void PassSkip(size_t operation) = 0;
};

// Prepares every UI window of the frame; a window that cannot be prepared is left out
// with a once-only warning naming the site. Drops the cached buffers no window used.
bool PrepareUiPassesGL(BackendGL& backend, ReplayPassHostGL& host, FrameRecording& frame);
bool ExecuteUiPassGL(BackendGL& backend, ReplayPassHostGL& host, FrameRecording& frame, const RecordedUiWindow& window,
                     const PreparedUiWindow& prepared);
// The output of a fullscreen pass with the stencil flag: the scratch colour with the
// source's depth-stencil, reused while both are the same. Null on success, else the site.
const char* PrepareStencilOutputGL(BackendGL& backend, RenderTargetBase& source, const ResourceRef& scratch,
                                   const ResourceRef*& output);
// False when a float input would be filtered on a device that cannot filter floats.
bool InputFilterableGL(const TextureBase& texture, const SamplerBase* sampler) noexcept;

} // namespace ke::render
