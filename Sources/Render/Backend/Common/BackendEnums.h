// Enumerations of the render backend interface (backend kinds, present modes, resource
// states, vertex and shader data formats, buffer and texture usage bits).
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order (BackendEnumRegistration.h).
#pragma once

#include <cstdint>

namespace ke::render {

// The kinds are plain consecutive numbers, not bits. Null is a backend kind with its own value 1,
// so a test against zero finds Unknown alone and lets Null through.
enum class BackendType : int32_t {
  Unknown = 0,
  Null = 1,
  D3D = 2,
  GL = 3,
  Vulkan = 4,
  WebGPU = 5,
};

// Disabled is 2, not 0, so this value must not be tested as a boolean: zero means Default, and
// both Enabled and Disabled are nonzero.
enum class VSyncMode : int32_t {
  Default = 0,
  Enabled = 1,
  Disabled = 2,
  Adaptive = 3,
};

enum class DepthBufferMode : int32_t {
  None = 0,
  DepthOnly = 1,
  DepthAndStencil = 2,
};

// ConstantUpdateFrequencyFromName returns these values cast to uint32_t, with ObjectDraw (3) as
// its answer for a name that holds no known word.
enum class GfxUpdateFrequency : int32_t {
  Once = 0,
  Frame = 1,
  ObjectFrame = 2,
  ObjectDraw = 3,
};

// Apart from Unknown, each state is a single bit, so states can be joined in one mask:
// VertexBuffer | IndexBuffer is 2 + 8 = 10. The bits have gaps (1024 is not used, for instance),
// so the next state cannot be found by shifting the previous one. As a scoped enum it needs casts
// before its values are combined.
enum class GfxResourceState : uint32_t {
  Unknown = 0,
  Undefined = 1,
  VertexBuffer = 2,
  ConstantBuffer = 4,
  IndexBuffer = 8,
  SBTBuffer = 16,
  RenderTarget = 32,
  UnorderedAccess = 64,
  DepthWrite = 128,
  DepthRead = 256,
  ShaderResource = 512,
  IndirectArgument = 2048,
  CopyDest = 4096,
  CopySource = 8192,
  AccelerationStructure = 65536,
  Present = 131072,
};

enum class GfxResourceStateTransitionMode : uint32_t {
  None = 0,
  Transition = 1,
  Verify = 2,
};

enum class GfxFrontFaceWinding : int32_t {
  Clockwise = 0,
  CounterClockwise = 1,
};

// There is no unknown item here: a zero-initialised value means Store.
enum class GfxRTAttachmentStoreOp : uint32_t {
  Store = 0,
  DontCare = 1,
};

// Values 0 to 8 equal Vulkan's core image layouts. From 9 on they simply count upwards, while
// Vulkan numbers those layouts in its extension ranges, so a conversion needs a mapping and not a
// cast.
enum class GfxRTAttachmentLayout : uint32_t {
  Undefined = 0,
  General = 1,
  ColorAttachmentOptimal = 2,
  DepthStencilAttachmentOptimal = 3,
  DepthStencilReadOnlyOptimal = 4,
  ShaderReadOnlyOptimal = 5,
  TransferSrcOptimal = 6,
  TransferDstOptimal = 7,
  Preinitialized = 8,
  DepthReadOnlyStencilAttachmentOptimal = 9,
  DepthAttachmentStencilReadOnlyOptimal = 10,
  PresentSrc = 11,
  SharedPresentSrc = 12,
  ShadingRateOptimal = 13,
  FragmentDensityMapOptimal = 14,
};

enum class GfxVertexComponent : int32_t {
  Unknown = 0,
  Index = 1,
  Position0 = 2,
  Position1 = 3,
  Position2 = 4,
  TexCoord0 = 5,
  Color0 = 6,
  Color1 = 7,
  Normal0 = 8,
  Normal1 = 9,
  Data0 = 10,
  Data1 = 11,
  Data2 = 12,
  Data3 = 13,
  Data4 = 14,
};

// Each scalar type is followed by its vectors, and for Float and Double also by the matrices. The
// numbering is separate from GfxShaderResourceType: Float is 25 here and 13 there, so a cast
// between the two gives a wrong type.
enum class GfxVertexComponentFormat : int32_t {
  Unknown = 0,
  Int8 = 1,
  Int8Vec2 = 2,
  Int8Vec3 = 3,
  Int8Vec4 = 4,
  Int16 = 5,
  Int16Vec2 = 6,
  Int16Vec3 = 7,
  Int16Vec4 = 8,
  Int32 = 9,
  Int32Vec2 = 10,
  Int32Vec3 = 11,
  Int32Vec4 = 12,
  UInt8 = 13,
  UInt8Vec2 = 14,
  UInt8Vec3 = 15,
  UInt8Vec4 = 16,
  UInt16 = 17,
  UInt16Vec2 = 18,
  UInt16Vec3 = 19,
  UInt16Vec4 = 20,
  UInt32 = 21,
  UInt32Vec2 = 22,
  UInt32Vec3 = 23,
  UInt32Vec4 = 24,
  Float = 25,
  FloatVec2 = 26,
  FloatVec3 = 27,
  FloatVec4 = 28,
  FloatMat2x2 = 29,
  FloatMat2x3 = 30,
  FloatMat2x4 = 31,
  FloatMat3x2 = 32,
  FloatMat3x3 = 33,
  FloatMat3x4 = 34,
  FloatMat4x2 = 35,
  FloatMat4x3 = 36,
  FloatMat4x4 = 37,
  Double = 38,
  DoubleVec2 = 39,
  DoubleVec3 = 40,
  DoubleVec4 = 41,
  DoubleMat2x2 = 42,
  DoubleMat2x3 = 43,
  DoubleMat2x4 = 44,
  DoubleMat3x2 = 45,
  DoubleMat3x3 = 46,
  DoubleMat3x4 = 47,
  DoubleMat4x2 = 48,
  DoubleMat4x3 = 49,
  DoubleMat4x4 = 50,
};

enum class GfxShaderResourceType : int32_t {
  Unknown = 0,
  Bool = 1,
  BoolVec2 = 2,
  BoolVec3 = 3,
  BoolVec4 = 4,
  Int = 5,
  IntVec2 = 6,
  IntVec3 = 7,
  IntVec4 = 8,
  UInt = 9,
  UIntVec2 = 10,
  UIntVec3 = 11,
  UIntVec4 = 12,
  Float = 13,
  FloatVec2 = 14,
  FloatVec3 = 15,
  FloatVec4 = 16,
  FloatMat2x2 = 17,
  FloatMat2x3 = 18,
  FloatMat2x4 = 19,
  FloatMat3x2 = 20,
  FloatMat3x3 = 21,
  FloatMat3x4 = 22,
  FloatMat4x2 = 23,
  FloatMat4x3 = 24,
  FloatMat4x4 = 25,
  Double = 26,
  DoubleVec2 = 27,
  DoubleVec3 = 28,
  DoubleVec4 = 29,
  DoubleMat2x2 = 30,
  DoubleMat2x3 = 31,
  DoubleMat2x4 = 32,
  DoubleMat3x2 = 33,
  DoubleMat3x3 = 34,
  DoubleMat3x4 = 35,
  DoubleMat4x2 = 36,
  DoubleMat4x3 = 37,
  DoubleMat4x4 = 38,
  Image = 39,
  Texture = 40,
  Buffer = 41,
  AccelerationStructure = 42,
};

enum class GfxRTXShaderGroupType : int32_t {
  General = 0,
  TrianglesHitGroup = 1,
  ProceduralHitGroup = 2,
};

// A buffer has one type, numbered consecutively. These are not bits: Constant (3) is not Vertex |
// Index, unlike the masks of GfxIBufferUsage.
enum class GfxIBufferType : uint32_t {
  Unknown = 0,
  Vertex = 1,
  Index = 2,
  Constant = 3,
  Storage = 4,
  ShaderBindingTable = 5,
  Auto = 6,
};

// Single bits to be joined in a mask, for example UsageVertexBufferBIT | UsageTransferDstBIT = 128
// + 2 = 130. No item stands for an empty mask.
enum class GfxIBufferUsage : uint32_t {
  UsageTransferSrcBIT = 1,
  UsageTransferDstBIT = 2,
  UsageUniformTexelBufferBIT = 4,
  UsageStorageTexelBufferBIT = 8,
  UsageUniformBufferBIT = 16,
  UsageStorageBufferBIT = 32,
  UsageIndexBufferBIT = 64,
  UsageVertexBufferBIT = 128,
  UsageIndirectBufferBIT = 256,
  UsageConditionalRenderingBIT = 512,
  UsageRayTracingBIT = 1024,
  UsageShaderDeviceAddressBIT = 131072,
};

// A mask like GfxIBufferUsage, but the two agree on the transfer bits only. The mask 6 means
// sampled and transfer destination here, and uniform texel buffer and transfer destination there.
enum class GfxITextureUsage : uint32_t {
  UsageTransferSrcBIT = 1,
  UsageTransferDstBIT = 2,
  UsageSampledBIT = 4,
  UsageStorageBIT = 8,
  UsageColorAttachmentBIT = 16,
  UsageDepthStencilAttachmentBIT = 32,
  UsageTransientAttachmentBIT = 64,
  UsageInputAttachmentBIT = 128,
  UsageShadingRateImageBIT = 256,
  UsageFragmentDensityMapBIT = 512,
};

} // namespace ke::render
