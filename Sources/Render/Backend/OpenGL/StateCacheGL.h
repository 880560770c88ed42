#pragma once
// The GL backend's shadow of the GL state it changes. Each setter skips the GL call when the
// shadow already holds the value (and the cache is enabled); ApplyAll re-issues everything.
// Render owner thread only, with the context current.
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/Common/ReplayStatistics.h"

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ke::render {

// Buffer target indices (the binding kinds of GLBufferTarget).
inline constexpr uint32_t kGLBufferTargetCount = 7;
inline constexpr uint32_t kGLTextureTargetCount = 7;
inline constexpr uint64_t kGLDrawFramebufferMask = 0x00000000FFFFFFFFull;
inline constexpr uint64_t kGLReadFramebufferMask = 0xFFFFFFFF00000000ull;
inline constexpr uint64_t kGLBothFramebuffersMask = ~0ull;

// Which of the three pointer calls set a record; ApplyAll re-issues the same one.
enum class VertexAttribForm : uint8_t { Float = 0, Integer = 1, Double = 2 };

struct VertexAttribPointerGL
{
  uint32_t buffer = 0;        // the array buffer bound when the pointer was set
  uint32_t count = 4;
  uint32_t type = 0x1400;     // GL_BYTE
  uint8_t normalized = 1;
  uint32_t stride = 0;
  uint64_t pointer = 0;
  VertexAttribForm form = VertexAttribForm::Float;

  bool SameAs(const VertexAttribPointerGL& o) const
  {
    return buffer == o.buffer && count == o.count && type == o.type && normalized == o.normalized &&
           stride == o.stride && pointer == o.pointer && form == o.form;
  }
};

struct IndexedBufferBindingGL
{
  uint32_t buffer = 0;
  uint64_t offset = 0;
  uint64_t size = 4;
  bool operator==(const IndexedBufferBindingGL&) const = default;
};

// A pipeline's fixed-function state as the cache applies it.
struct PipelineFixedStateGL
{
  bool polygonOffsetFill = false;
  CullMode cullMode = CullMode::None;
  GfxFrontFaceWinding frontFace = GfxFrontFaceWinding::CounterClockwise;
  std::array<float, 3> depthBias = {0, 0, 0};  // factor, unused by GL, units
  bool blendEnable = false;
  std::array<uint8_t, 4> colorWriteMask = {1, 1, 1, 1};
  BlendFactor srcColorBlendFactor = BlendFactor::SrcAlpha;
  BlendFactor dstColorBlendFactor = BlendFactor::OneMinusSrcAlpha;
  BlendOp colorBlendOp = BlendOp::Add;
  BlendFactor srcAlphaBlendFactor = BlendFactor::SrcAlpha;
  BlendFactor dstAlphaBlendFactor = BlendFactor::OneMinusSrcAlpha;
  BlendOp alphaBlendOp = BlendOp::Add;
  std::array<float, 4> blendConstants = {0, 0, 0, 0};
  bool stencilTestEnable = false;
  StencilParams frontBufferStencilParams;
  StencilParams backBufferStencilParams;
  bool depthTestEnable = false;
  bool depthWriteEnable = true;
  CompareFunc depthCompareOp = CompareFunc::Less;
  bool primitiveRestart = false;
};

// The cache counts into the backend's statistics block: pipeline switches, texture,
// sampler and uniform buffer bindings, each when it makes the GL call.
using StateCacheGLCounters = BackendFrameStats;

// What the cache needs of the device: array sizes and which optional state exists.
struct StateCacheGLLimits
{
  uint32_t textureUnits = 0;
  uint32_t uniformBufferBindings = 0;
  uint32_t storageBufferBindings = 0;
  uint32_t vertexAttribs = 0;
  bool storageBufferTarget = false;         // GL 4.3, ES 3.1 or the storage-buffer extension
  bool primitiveRestartFixedIndex = false;  // GL 4.3, ES 3.0 or GL_ARB_ES3_compatibility
};

class StateCacheGL
{
public:
  StateCacheGL();

  // Sizes the per-unit, per-binding and per-attribute state, then ApplyAll. A vertex array
  // must be bound (core profile keeps attribute state there).
  void Initialize(const StateCacheGLLimits& limits);
  void ApplyAll();

  void SetEnabled(bool enabled) { mEnabled = enabled; }
  bool Enabled() const { return mEnabled; }
  void SetCounters(StateCacheGLCounters* counters) { mCounters = counters; }

  void BindBuffer(uint32_t target, uint32_t buffer);
  void BindBufferRange(uint32_t target, uint32_t index, uint32_t buffer, uint64_t offset, uint64_t size);
  void BindFramebuffer(uint64_t targetMask, uint32_t framebuffer);
  void BindSampler(uint32_t unit, uint32_t sampler);
  void BindTextureOnUnit(uint32_t unit, uint32_t target, uint32_t texture);
  void BindTexture(uint32_t target, uint32_t texture);
  void UseProgram(uint32_t program);
  void SetClearColor(float r, float g, float b, float a);
  void SetClearDepth(float depth);
  void SetClearStencil(int32_t stencil);
  void SetColorMask(uint32_t packedRgba);
  void SetDepthMask(bool write);
  bool SetScissorTest(bool enable);
  void SetStencilWriteMask(StencilParams& face, uint32_t glFace, uint32_t mask);
  void SetUnpackAlignment(int32_t v);
  void SetPackAlignment(int32_t v);
  void SetPackRowLength(int32_t v);
  void SetVertexAttribArrayEnabled(uint32_t index, bool enabled);
  // Attribute i enabled exactly when wanted[i] is non-zero, for i below count and the limit.
  void SetVertexAttribArraysEnabled(const uint8_t* wanted, uint32_t count);
  void SetVertexAttribDivisor(uint32_t index, uint32_t divisor);
  void SetVertexAttribPointer(uint32_t index, const VertexAttribPointerGL& record);
  void SetVertexAttribIPointer(uint32_t index, const VertexAttribPointerGL& record);
  void SetVertexAttribLPointer(uint32_t index, const VertexAttribPointerGL& record);
  void ApplyPipelineState(const PipelineFixedStateGL& state);
  void ApplyCullMode(CullMode mode);
  void UnbindTextureTargetOnAllUnits(uint32_t target);

  void ForgetBuffer(uint32_t buffer);
  void ForgetTexture(uint32_t target, uint32_t texture);
  void ForgetSampler(uint32_t sampler);
  void ForgetFramebuffer(uint32_t framebuffer);
  void ForgetProgram(uint32_t program);

  // Shadow values, for the callers that restore state and for tests.
  uint32_t Program() const { return mProgram; }
  uint64_t Framebuffers() const { return mFramebuffers; }
  uint32_t BoundBuffer(uint32_t target) const { return target < kGLBufferTargetCount ? mBuffers[target] : 0; }
  uint32_t ActiveUnit() const { return mActiveUnit; }
  bool ScissorTest() const { return mScissorTest; }
  const StencilParams& FrontStencil() const { return mFixed.frontBufferStencilParams; }
  const StencilParams& BackStencil() const { return mFixed.backBufferStencilParams; }
  StencilParams& FrontStencil() { return mFixed.frontBufferStencilParams; }
  StencilParams& BackStencil() { return mFixed.backBufferStencilParams; }
  const VertexAttribPointerGL* AttribPointer(uint32_t index) const
  {
    return index < mAttribPointers.size() ? &mAttribPointers[index] : nullptr;
  }

private:
  bool Skip(bool equal) const { return equal && mEnabled; }
  void SetAttribPointer(uint32_t index, const VertexAttribPointerGL& record, VertexAttribForm form);
  void IssueAttribPointer(uint32_t index, const VertexAttribPointerGL& r);
  void IssueStencil(uint32_t glFace, const StencilParams& s);
  std::vector<IndexedBufferBindingGL>* Indexed(uint32_t target);

  StateCacheGLCounters* mCounters = nullptr;
  StateCacheGLLimits mLimits;
  bool mEnabled = true;
  PipelineFixedStateGL mFixed;  // raster, blend and depth-stencil shadow
  bool mScissorTest = false;
  uint32_t mProgram = 0;
  uint32_t mActiveUnit = 0;
  std::array<float, 4> mClearColor = {0, 0, 0, 0};
  float mClearDepth = 1.0f;
  int32_t mClearStencil = 0;
  std::array<uint32_t, kGLBufferTargetCount> mBuffers = {};
  std::vector<IndexedBufferBindingGL> mUniformBindings;
  std::vector<IndexedBufferBindingGL> mStorageBindings;
  std::vector<std::array<uint32_t, kGLTextureTargetCount>> mTextureUnits;
  uint64_t mFramebuffers = 0;
  std::unordered_map<uint32_t, uint32_t> mSamplers{8};
  std::vector<uint8_t> mAttribEnabled;
  std::vector<uint32_t> mAttribDivisors;
  std::vector<VertexAttribPointerGL> mAttribPointers;
  int32_t mUnpackAlignment = 1, mUnpackRowLength = 0, mUnpackImageHeight = 0;
  int32_t mPackAlignment = 1, mPackRowLength = 0, mPackImageHeight = 0;
};

}  // namespace ke::render
