// Our declarations of the WebGPU C API, standing in for the public "webgpu.h" header that
// the Dawn build we load does not ship. They describe that binary's generation of the
// header (spring 2025: string views, callback-info records, futures, and the instance
// capabilities record through which timed waits are asked for) and only the parts the
// backend uses. Values are named constants; every record's size and the offsets that
// differ between generations are asserted below, so a layout slip fails the build rather
// than corrupting a call. Records the library writes into (adapter info, limits) carry a
// reserved tail: a newer library may know more trailing members than we declare.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ke::render::wgpu {

using WGPUBool = uint32_t;
using WGPUFlags = uint64_t;

// These structs stay incomplete here: a handle is a pointer to one of them, so the compiler
// rejects a texture passed where a buffer is expected. Copying a handle copies only the pointer.
// The library counts references through its own AddRef and Release calls.
struct WGPUAdapterImpl;
struct WGPUBufferImpl;
struct WGPUCommandBufferImpl;
struct WGPUCommandEncoderImpl;
struct WGPUDeviceImpl;
struct WGPUInstanceImpl;
struct WGPUQueueImpl;
struct WGPUSamplerImpl;
struct WGPUSurfaceImpl;
struct WGPUTextureImpl;
struct WGPUTextureViewImpl;
struct WGPUShaderModuleImpl;
struct WGPUBindGroupLayoutImpl;
struct WGPUPipelineLayoutImpl;
struct WGPURenderPipelineImpl;
struct WGPURenderPassEncoderImpl;
struct WGPUComputePipelineImpl;
struct WGPUComputePassEncoderImpl;
struct WGPUBindGroupImpl;
struct WGPUQuerySetImpl;
using WGPUAdapter = WGPUAdapterImpl*;
using WGPUBuffer = WGPUBufferImpl*;
using WGPUCommandBuffer = WGPUCommandBufferImpl*;
using WGPUCommandEncoder = WGPUCommandEncoderImpl*;
using WGPUDevice = WGPUDeviceImpl*;
using WGPUInstance = WGPUInstanceImpl*;
using WGPUQueue = WGPUQueueImpl*;
using WGPUSampler = WGPUSamplerImpl*;
using WGPUSurface = WGPUSurfaceImpl*;
using WGPUTexture = WGPUTextureImpl*;
using WGPUTextureView = WGPUTextureViewImpl*;
using WGPUShaderModule = WGPUShaderModuleImpl*;
using WGPUBindGroupLayout = WGPUBindGroupLayoutImpl*;
using WGPUPipelineLayout = WGPUPipelineLayoutImpl*;
using WGPURenderPipeline = WGPURenderPipelineImpl*;
using WGPURenderPassEncoder = WGPURenderPassEncoderImpl*;
using WGPUComputePipeline = WGPUComputePipelineImpl*;
using WGPUComputePassEncoder = WGPUComputePassEncoderImpl*;
using WGPUBindGroup = WGPUBindGroupImpl*;
using WGPUQuerySet = WGPUQuerySetImpl*;

// As a length, this tells the library to find the terminating zero itself, so the text must be
// zero-terminated. Any other length is taken literally.
inline constexpr size_t WGPU_STRLEN = SIZE_MAX;
// In requested limits this means "no requirement, use the default". It keeps an unset limit apart
// from a real 0, which would be an invalid value for the alignment limits.
inline constexpr uint32_t WGPU_LIMIT_U32_UNDEFINED = UINT32_MAX;
inline constexpr uint64_t WGPU_LIMIT_U64_UNDEFINED = UINT64_MAX;
// As a binding size this means from the offset to the end of the buffer. With offset 256 in a
// 1024-byte buffer, it binds the last 768 bytes.
inline constexpr uint64_t WGPU_WHOLE_SIZE = UINT64_MAX;
// Slice 0 is a real slice of a 3D texture, so "no slice" needs its own value. An attachment that
// is not 3D must carry this one.
inline constexpr uint32_t WGPU_DEPTH_SLICE_UNDEFINED = UINT32_MAX;
// Leaves a stride unstated, which the API accepts only where it is not needed: bytesPerRow for a
// copy of a single row, rowsPerImage for a copy of a single image.
inline constexpr uint32_t WGPU_COPY_STRIDE_UNDEFINED = UINT32_MAX;

// {null, WGPU_STRLEN} is the null text; {anything, 0} the empty one.
struct WGPUStringView
{
  const char* data = nullptr;
  // A default-constructed view is therefore the null text, not the empty one. Labels left alone in
  // the descriptors below count as absent.
  size_t length = WGPU_STRLEN;
};

// Extension records hold this as their first member, so a pointer to the link is also a pointer to
// the whole record. The library reads sType to learn which record it has been given, so a wrong or
// zero sType makes it misread or reject the chain.
struct WGPUChainedStruct
{
  const WGPUChainedStruct* next = nullptr;
  uint32_t sType = 0;
};

struct WGPUFuture
{
  // Id 0 is the null future, so a default-constructed one refers to no pending operation.
  uint64_t id = 0;
};

struct WGPUFutureWaitInfo
{
  WGPUFuture future;
  // Written by the wait call. When several futures are waited on together, this flag must be
  // checked for each entry, since the wait can return after only some have finished.
  WGPUBool completed = 0;
};

// --- enumerations (only the values used)
namespace Status {
// Success is 1 and not 0 in these status groups, so a status must be compared with the named
// value. Testing it as a boolean would take Error, which is 2, for success.
inline constexpr uint32_t Success = 1;
inline constexpr uint32_t Error = 2;
} // namespace Status
namespace WaitStatus {
inline constexpr uint32_t Success = 1;
// A timeout is a separate outcome from an error: the future is still pending and can be waited on
// again.
inline constexpr uint32_t TimedOut = 2;
inline constexpr uint32_t Error = 3;
} // namespace WaitStatus
namespace CallbackMode {
// The mode decides where a callback may run. WaitAnyOnly runs it only inside a wait on its future,
// AllowProcessEvents also while the instance processes events, and AllowSpontaneous at any moment,
// possibly on another thread. Under the last mode, whatever the userdata points to must be ready
// for concurrent access.
inline constexpr uint32_t WaitAnyOnly = 1;
inline constexpr uint32_t AllowProcessEvents = 2;
inline constexpr uint32_t AllowSpontaneous = 3;
} // namespace CallbackMode
namespace RequestStatus { // adapter and device requests
inline constexpr uint32_t Success = 1;
} // namespace RequestStatus
namespace PowerPreference {
inline constexpr uint32_t HighPerformance = 2;
} // namespace PowerPreference
namespace AdapterType {
inline constexpr uint32_t DiscreteGPU = 1;
inline constexpr uint32_t IntegratedGPU = 2;
inline constexpr uint32_t CPU = 3;
inline constexpr uint32_t Unknown = 4;
} // namespace AdapterType
namespace BackendKind {
// Undefined in the adapter options leaves the choice of backend to the library. Null is a real
// backend that does no GPU work, so the two must not be confused.
inline constexpr uint32_t Undefined = 0;
inline constexpr uint32_t Null = 1;
inline constexpr uint32_t WebGPU = 2;
inline constexpr uint32_t D3D11 = 3;
inline constexpr uint32_t D3D12 = 4;
inline constexpr uint32_t Metal = 5;
inline constexpr uint32_t Vulkan = 6;
inline constexpr uint32_t OpenGL = 7;
inline constexpr uint32_t OpenGLES = 8;
} // namespace BackendKind
namespace FeatureName {
// Optional features have to be listed in the device request before use. Depth32FloatStencil8 and
// the BC formats below are rejected without theirs, and 32-bit float textures can be sampled with
// linear filtering only when Float32Filterable is enabled.
inline constexpr uint32_t Depth32FloatStencil8 = 0x2;
inline constexpr uint32_t TimestampQuery = 0x3;
inline constexpr uint32_t TextureCompressionBC = 0x4;
inline constexpr uint32_t Float32Filterable = 0xD;
} // namespace FeatureName
namespace DeviceLostReason {
inline constexpr uint32_t Unknown = 1;
// Destroyed is what an intentional device destroy reports, so a lost callback with this reason is
// normal during shutdown.
inline constexpr uint32_t Destroyed = 2;
inline constexpr uint32_t CallbackCancelled = 3;
inline constexpr uint32_t FailedCreation = 4;
} // namespace DeviceLostReason
namespace ErrorType {
// NoError is 1, so "no error caught" must be tested by name and not against 0.
inline constexpr uint32_t NoError = 1;
inline constexpr uint32_t Validation = 2;
inline constexpr uint32_t OutOfMemory = 3;
} // namespace ErrorType
namespace SType {
// Each value belongs in the chain.sType of the record of the same name. Setting it is the caller's
// job, because the records below leave sType at 0.
inline constexpr uint32_t ShaderSourceSPIRV = 0x00000001;
inline constexpr uint32_t ShaderSourceWGSL = 0x00000002;
inline constexpr uint32_t SurfaceSourceXlibWindow = 0x00000006;
inline constexpr uint32_t SurfaceSourceWaylandSurface = 0x00000007;
inline constexpr uint32_t DawnTogglesDescriptor = 0x0005000A;
inline constexpr uint32_t DawnShaderModuleSPIRVOptionsDescriptor = 0x0005000B;
} // namespace SType
namespace ErrorFilter {
// This numbering differs from ErrorType: Validation is 1 as a filter to push but 2 as the type
// that is reported back.
inline constexpr uint32_t Validation = 1;
} // namespace ErrorFilter
namespace PopErrorScopeStatus {
inline constexpr uint32_t Success = 1;
} // namespace PopErrorScopeStatus
namespace CreatePipelineAsyncStatus {
inline constexpr uint32_t Success = 1;
inline constexpr uint32_t CallbackCancelled = 2;
} // namespace CreatePipelineAsyncStatus
namespace ShaderStage {
inline constexpr WGPUFlags Vertex = 0x1;
inline constexpr WGPUFlags Fragment = 0x2;
} // namespace ShaderStage
namespace BufferBindingType {
// Numbering starts above 0 because a type of 0 in a layout entry marks that kind of binding as not
// used.
inline constexpr uint32_t Uniform = 2;
} // namespace BufferBindingType
namespace SamplerBindingType {
inline constexpr uint32_t Filtering = 2;
inline constexpr uint32_t NonFiltering = 3;
inline constexpr uint32_t Comparison = 4;
} // namespace SamplerBindingType
namespace TextureSampleType {
// The sample type must agree with the sampler it is used with. UnfilterableFloat textures cannot
// be read through a Filtering sampler, while Depth is the type that goes with Comparison samplers.
inline constexpr uint32_t Float = 2;
inline constexpr uint32_t UnfilterableFloat = 3;
inline constexpr uint32_t Depth = 4;
inline constexpr uint32_t Sint = 5;
inline constexpr uint32_t Uint = 6;
} // namespace TextureSampleType
namespace VertexStepMode {
inline constexpr uint32_t Unused = 0;
inline constexpr uint32_t Vertex = 1;
inline constexpr uint32_t Instance = 2;
} // namespace VertexStepMode
namespace VertexFormat {
// Only the 32-bit groups have a three-component form; the 8- and 16-bit ones come in one, two or
// four components. Three bytes or shorts of data therefore have to be padded to four.
inline constexpr uint32_t Uint8 = 1, Uint8x2 = 2, Uint8x4 = 3, Sint8 = 4, Sint8x2 = 5, Sint8x4 = 6;
inline constexpr uint32_t Unorm8 = 7, Unorm8x2 = 8, Unorm8x4 = 9, Snorm8 = 10, Snorm8x2 = 11, Snorm8x4 = 12;
inline constexpr uint32_t Uint16 = 13, Uint16x2 = 14, Uint16x4 = 15, Sint16 = 16, Sint16x2 = 17, Sint16x4 = 18;
inline constexpr uint32_t Unorm16 = 19, Unorm16x2 = 20, Unorm16x4 = 21, Snorm16 = 22, Snorm16x2 = 23,
                          Snorm16x4 = 24;
// The numbering jumps from 24 to 28 here, so a format cannot be computed by counting on from the
// previous group.
inline constexpr uint32_t Float32 = 28, Float32x2 = 29, Float32x3 = 30, Float32x4 = 31;
inline constexpr uint32_t Uint32 = 32, Uint32x2 = 33, Uint32x3 = 34, Uint32x4 = 35;
inline constexpr uint32_t Sint32 = 36, Sint32x2 = 37, Sint32x3 = 38, Sint32x4 = 39;
} // namespace VertexFormat
namespace PrimitiveTopology {
inline constexpr uint32_t PointList = 1;
inline constexpr uint32_t LineList = 2;
inline constexpr uint32_t LineStrip = 3;
inline constexpr uint32_t TriangleList = 4;
inline constexpr uint32_t TriangleStrip = 5;
} // namespace PrimitiveTopology
namespace FrontFace {
// Winding order decides which triangles are front faces, so changing it also swaps what CullMode
// Front and Back remove.
inline constexpr uint32_t CCW = 1;
inline constexpr uint32_t CW = 2;
} // namespace FrontFace
namespace CullMode {
inline constexpr uint32_t None = 1;
inline constexpr uint32_t Front = 2;
inline constexpr uint32_t Back = 3;
} // namespace CullMode
namespace OptionalBool {
// False is 0, so a zeroed field of this type is an explicit "no" and not "unset".
inline constexpr uint32_t False = 0;
inline constexpr uint32_t True = 1;
} // namespace OptionalBool
namespace StencilOperation {
inline constexpr uint32_t Keep = 1, Zero = 2, Replace = 3, Invert = 4, IncrementClamp = 5, DecrementClamp = 6,
                          IncrementWrap = 7, DecrementWrap = 8;
} // namespace StencilOperation
namespace BlendOperation {
// Min and Max ignore blend factors, and the API requires both factors to be One with them.
inline constexpr uint32_t Add = 1, Subtract = 2, ReverseSubtract = 3, Min = 4, Max = 5;
} // namespace BlendOperation
namespace BlendFactor {
// The Src1 factors read a second colour output of the fragment shader and need the device's
// dual-source blending feature.
inline constexpr uint32_t Zero = 1, One = 2, Src = 3, OneMinusSrc = 4, SrcAlpha = 5, OneMinusSrcAlpha = 6, Dst = 7,
                          OneMinusDst = 8, DstAlpha = 9, OneMinusDstAlpha = 10, SrcAlphaSaturated = 11,
                          Constant = 12, OneMinusConstant = 13, Src1 = 14, OneMinusSrc1 = 15, Src1Alpha = 16,
                          OneMinusSrc1Alpha = 17;
} // namespace BlendFactor
namespace ColorWriteMask {
inline constexpr WGPUFlags Red = 0x1, Green = 0x2, Blue = 0x4, Alpha = 0x8, All = 0xF;
} // namespace ColorWriteMask
namespace PresentMode {
// Fifo waits for vertical sync and queues frames. The other modes depend on the platform, so look
// for them in the surface's reported presentModes before configuring with one.
inline constexpr uint32_t Fifo = 1;
inline constexpr uint32_t FifoRelaxed = 2;
inline constexpr uint32_t Immediate = 3;
inline constexpr uint32_t Mailbox = 4;
} // namespace PresentMode
namespace CompositeAlphaMode {
inline constexpr uint32_t Opaque = 1;
inline constexpr uint32_t Inherit = 4;
} // namespace CompositeAlphaMode
namespace SurfaceTextureStatus {
inline constexpr uint32_t SuccessOptimal = 1;
// A suboptimal result still delivers a texture that can be drawn to and presented, so
// reconfiguring can wait until after the frame. Outdated delivers none: the surface has to be
// configured again first.
inline constexpr uint32_t SuccessSuboptimal = 2;
inline constexpr uint32_t Outdated = 4;
} // namespace SurfaceTextureStatus
namespace LoadOp {
// Clear is often cheaper than Load on tile-based GPUs, since Load must bring the old contents back
// into tile memory.
inline constexpr uint32_t Load = 1;
inline constexpr uint32_t Clear = 2;
} // namespace LoadOp
namespace IndexFormat {
inline constexpr uint32_t Undefined = 0;
inline constexpr uint32_t Uint16 = 1;
inline constexpr uint32_t Uint32 = 2;
} // namespace IndexFormat
namespace StoreOp {
inline constexpr uint32_t Store = 1;
inline constexpr uint32_t Discard = 2;
} // namespace StoreOp
namespace BufferUsage {
// Without extra features, MapRead may be combined only with CopyDst, and MapWrite only with
// CopySrc. Reading back GPU data therefore takes two buffers, for example a QueryResolve | CopySrc
// buffer copied into a MapRead | CopyDst one.
inline constexpr WGPUFlags MapRead = 0x1;
inline constexpr WGPUFlags MapWrite = 0x2;
inline constexpr WGPUFlags CopySrc = 0x4;
inline constexpr WGPUFlags CopyDst = 0x8;
inline constexpr WGPUFlags Index = 0x10;
inline constexpr WGPUFlags Vertex = 0x20;
inline constexpr WGPUFlags Uniform = 0x40;
inline constexpr WGPUFlags Storage = 0x80;
inline constexpr WGPUFlags QueryResolve = 0x200;
} // namespace BufferUsage
namespace MapMode {
inline constexpr WGPUFlags Read = 0x1;
} // namespace MapMode
namespace TextureUsage {
inline constexpr WGPUFlags None = 0x0;
// These bits are not interchangeable with BufferUsage: CopySrc is 0x1 here and 0x4 there. Both
// sets share one integer type, so the compiler will not notice a mix-up.
inline constexpr WGPUFlags CopySrc = 0x1;
inline constexpr WGPUFlags CopyDst = 0x2;
inline constexpr WGPUFlags TextureBinding = 0x4;
inline constexpr WGPUFlags StorageBinding = 0x8;
inline constexpr WGPUFlags RenderAttachment = 0x10;
} // namespace TextureUsage
namespace TextureDimension {
inline constexpr uint32_t D1 = 1;
inline constexpr uint32_t D2 = 2;
// A 3D texture is 3 here, but a 3D view is 6 in TextureViewDimension, where 3 means a 2D array.
// Convert by name and never by copying the number.
inline constexpr uint32_t D3 = 3;
} // namespace TextureDimension
namespace TextureViewDimension {
inline constexpr uint32_t Undefined = 0;
inline constexpr uint32_t D1 = 1;
inline constexpr uint32_t D2 = 2;
inline constexpr uint32_t D2Array = 3;
inline constexpr uint32_t Cube = 4;
inline constexpr uint32_t CubeArray = 5;
inline constexpr uint32_t D3 = 6;
} // namespace TextureViewDimension
namespace TextureAspect {
inline constexpr uint32_t All = 1;
inline constexpr uint32_t StencilOnly = 2;
inline constexpr uint32_t DepthOnly = 3;
} // namespace TextureAspect
namespace AddressMode {
inline constexpr uint32_t ClampToEdge = 1;
inline constexpr uint32_t Repeat = 2;
inline constexpr uint32_t MirrorRepeat = 3;
} // namespace AddressMode
namespace FilterMode { // also the mipmap filter's values
// Linear is 2, so passing a boolean "use linear" straight through would give Nearest for true and
// an unset value for false.
inline constexpr uint32_t Nearest = 1;
inline constexpr uint32_t Linear = 2;
} // namespace FilterMode
namespace CompareFunction {
// Undefined in a sampler makes it an ordinary sampler. Any other value, Always included, makes it
// a comparison sampler that must be bound to a comparison slot.
inline constexpr uint32_t Undefined = 0;
inline constexpr uint32_t Never = 1;
inline constexpr uint32_t Less = 2;
inline constexpr uint32_t Equal = 3;
inline constexpr uint32_t LessEqual = 4;
inline constexpr uint32_t Greater = 5;
inline constexpr uint32_t NotEqual = 6;
inline constexpr uint32_t GreaterEqual = 7;
inline constexpr uint32_t Always = 8;
} // namespace CompareFunction
// This generation's texture formats (before the 16-bit normalised formats were inserted).
namespace TextureFormat {
inline constexpr uint32_t Undefined = 0x00;
inline constexpr uint32_t R8Unorm = 0x01;
inline constexpr uint32_t R8Uint = 0x03;
inline constexpr uint32_t R8Sint = 0x04;
inline constexpr uint32_t R16Uint = 0x05;
inline constexpr uint32_t R16Sint = 0x06;
inline constexpr uint32_t R16Float = 0x07;
inline constexpr uint32_t R32Float = 0x0C;
inline constexpr uint32_t R32Uint = 0x0D;
inline constexpr uint32_t R32Sint = 0x0E;
// The sRGB variant has its own number right after the linear one, 0x12 and 0x13. A view that
// reinterprets one as the other needs that format listed in the texture's viewFormats.
inline constexpr uint32_t RGBA8Unorm = 0x12;
inline constexpr uint32_t RGBA8UnormSrgb = 0x13;
inline constexpr uint32_t BGRA8Unorm = 0x17;
inline constexpr uint32_t RGB10A2Unorm = 0x1A;
inline constexpr uint32_t RGBA16Uint = 0x20;
inline constexpr uint32_t RGBA16Float = 0x22;
inline constexpr uint32_t RGBA32Float = 0x23;
inline constexpr uint32_t Depth16Unorm = 0x27;
inline constexpr uint32_t Depth24Plus = 0x28;
inline constexpr uint32_t Depth24PlusStencil8 = 0x29;
inline constexpr uint32_t Depth32Float = 0x2A;
inline constexpr uint32_t Depth32FloatStencil8 = 0x2B;
// Block-compressed formats store 4x4 texel blocks, 8 bytes each for BC1 and 16 for BC2 and BC3.
// Sizes and copy strides count blocks: a 64-texel-wide BC1 row takes 16 blocks, or 128 bytes.
inline constexpr uint32_t BC1RGBAUnorm = 0x2C;
inline constexpr uint32_t BC2RGBAUnorm = 0x2E;
inline constexpr uint32_t BC3RGBAUnorm = 0x30;
} // namespace TextureFormat

// --- callbacks
using WGPURequestAdapterCallback = void (*)(uint32_t status, WGPUAdapter adapter, WGPUStringView message,
                                            void* userdata1, void* userdata2);
using WGPURequestDeviceCallback = void (*)(uint32_t status, WGPUDevice device, WGPUStringView message,
                                           void* userdata1, void* userdata2);
using WGPUDeviceLostCallback = void (*)(const WGPUDevice* device, uint32_t reason, WGPUStringView message,
                                        void* userdata1, void* userdata2);
using WGPUUncapturedErrorCallback = void (*)(const WGPUDevice* device, uint32_t type, WGPUStringView message,
                                             void* userdata1, void* userdata2);
using WGPUPopErrorScopeCallback = void (*)(uint32_t status, uint32_t type, WGPUStringView message, void* userdata1,
                                           void* userdata2);
using WGPUBufferMapCallback = void (*)(uint32_t status, WGPUStringView message, void* userdata1, void* userdata2);
using WGPUQueueWorkDoneCallback = void (*)(uint32_t status, WGPUStringView message, void* userdata1,
                                           void* userdata2);
using WGPUCreateRenderPipelineAsyncCallback = void (*)(uint32_t status, WGPURenderPipeline pipeline,
                                                       WGPUStringView message, void* userdata1, void* userdata2);

// The callback-info records pair a C function pointer with two untyped pointers that are handed
// back unchanged. Whatever these point to must stay alive until the callback has run.
struct WGPURequestAdapterCallbackInfo
{
  const WGPUChainedStruct* nextInChain = nullptr;
  // The default 0 is not one of the CallbackMode values, so each request has to choose its mode
  // explicitly.
  uint32_t mode = 0;
  WGPURequestAdapterCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
struct WGPURequestDeviceCallbackInfo
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t mode = 0;
  WGPURequestDeviceCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
// This callback belongs to the device for its whole life, not to one call, so its userdata must
// outlive the device. Destroying the device is one of the things that trigger it.
struct WGPUDeviceLostCallbackInfo
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t mode = 0;
  WGPUDeviceLostCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
// There is no mode member because this callback is not tied to a future: it can run any number of
// times, once for each error that no error scope caught. The later members therefore sit 8 bytes
// earlier than in the other callback records.
struct WGPUUncapturedErrorCallbackInfo
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUUncapturedErrorCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
// The callback receives two codes to check in order: the status says whether the scope could be
// popped at all, and only on Success does the error type say whether something was caught.
struct WGPUPopErrorScopeCallbackInfo
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t mode = 0;
  WGPUPopErrorScopeCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
struct WGPUQueueWorkDoneCallbackInfo
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t mode = 0;
  WGPUQueueWorkDoneCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};
// On success the buffer's mapped range may be read, and it must be unmapped before the GPU can use
// the buffer again.
struct WGPUBufferMapCallbackInfo
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t mode = 0;
  WGPUBufferMapCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};

// The pipeline handle passed to the callback is usable only when the status is Success.
struct WGPUCreateRenderPipelineAsyncCallbackInfo
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t mode = 0;
  WGPUCreateRenderPipelineAsyncCallback callback = nullptr;
  void* userdata1 = nullptr;
  void* userdata2 = nullptr;
};

// --- descriptors
struct WGPUInstanceCapabilities
{
  WGPUChainedStruct* nextInChain = nullptr;
  // Waiting on futures with a non-zero timeout is an error unless this was set when the instance
  // was created. Polling with a timeout of 0 works without it.
  WGPUBool timedWaitAnyEnable = 0;
  size_t timedWaitAnyMaxCount = 0;
};
struct WGPUInstanceDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUInstanceCapabilities capabilities;
};
struct WGPURequestAdapterOptions
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t featureLevel = 0;
  uint32_t powerPreference = 0;
  WGPUBool forceFallbackAdapter = 0;
  // A BackendKind value. The default 0 is Undefined and accepts any backend.
  uint32_t backendType = 0;
  // Restricts the choice to adapters that can present to this surface, so the surface has to exist
  // before the adapter is requested. Null suits rendering without a window.
  WGPUSurface compatibleSurface = nullptr;
};
// Hooked into another descriptor's nextInChain. Both name arrays and their strings must stay valid
// until the call that takes the descriptor returns.
struct WGPUDawnTogglesDescriptor
{
  WGPUChainedStruct chain;
  size_t enabledToggleCount = 0;
  const char* const* enabledToggles = nullptr;
  size_t disabledToggleCount = 0;
  const char* const* disabledToggles = nullptr;
};
struct WGPUQueueDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPULimits;
struct WGPUDeviceDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  size_t requiredFeatureCount = 0;
  const uint32_t* requiredFeatures = nullptr;
  // Null asks for the default limits, not the adapter's best ones. Higher limits, such as larger
  // buffers, must be requested here and may not exceed what the adapter reports.
  const WGPULimits* requiredLimits = nullptr;
  WGPUQueueDescriptor defaultQueue;
  WGPUDeviceLostCallbackInfo deviceLostCallbackInfo;
  WGPUUncapturedErrorCallbackInfo uncapturedErrorCallbackInfo;
};
// The library fills this in and owns the strings, so they are returned to it through its
// free-members call. They should be read by length and not assumed to be zero-terminated.
struct WGPUAdapterInfo
{
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView vendor;
  WGPUStringView architecture;
  WGPUStringView device;
  WGPUStringView description;
  uint32_t backendType = 0;
  uint32_t adapterType = 0;
  uint32_t vendorID = 0;
  uint32_t deviceID = 0;
  uint32_t subgroupMinSize = 0;
  uint32_t subgroupMaxSize = 0;
  uint32_t reserved[16] = {};
};
// These members have no defaults, so a plain local variable starts with indeterminate contents.
// Value-initialise it before use: the library follows nextInChain, which must be null or a valid
// chain even when the record is only being filled in.
struct WGPULimits
{
  WGPUChainedStruct* nextInChain;
  uint32_t maxTextureDimension1D;
  uint32_t maxTextureDimension2D;
  uint32_t maxTextureDimension3D;
  uint32_t maxTextureArrayLayers;
  uint32_t maxBindGroups;
  uint32_t maxBindGroupsPlusVertexBuffers;
  uint32_t maxBindingsPerBindGroup;
  uint32_t maxDynamicUniformBuffersPerPipelineLayout;
  uint32_t maxDynamicStorageBuffersPerPipelineLayout;
  uint32_t maxSampledTexturesPerShaderStage;
  uint32_t maxSamplersPerShaderStage;
  uint32_t maxStorageBuffersPerShaderStage;
  uint32_t maxStorageTexturesPerShaderStage;
  uint32_t maxUniformBuffersPerShaderStage;
  uint64_t maxUniformBufferBindingSize;
  uint64_t maxStorageBufferBindingSize;
  // Offsets into a uniform buffer must be multiples of this value. With 256, a 100-byte block
  // placed after another one starts at 256 and not at 100.
  uint32_t minUniformBufferOffsetAlignment;
  uint32_t minStorageBufferOffsetAlignment;
  uint32_t maxVertexBuffers;
  uint64_t maxBufferSize;
  uint32_t maxVertexAttributes;
  uint32_t maxVertexBufferArrayStride;
  uint32_t maxInterStageShaderVariables;
  uint32_t maxColorAttachments;
  uint32_t maxColorAttachmentBytesPerSample;
  uint32_t maxComputeWorkgroupStorageSize;
  uint32_t maxComputeInvocationsPerWorkgroup;
  uint32_t maxComputeWorkgroupSizeX;
  uint32_t maxComputeWorkgroupSizeY;
  uint32_t maxComputeWorkgroupSizeZ;
  uint32_t maxComputeWorkgroupsPerDimension;
  uint32_t reserved[31];
};
struct WGPUCommandEncoderDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPUCommandBufferDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPUBufferDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUFlags usage = 0;
  uint64_t size = 0;
  // When set, the buffer starts mapped for writing even without MapWrite usage. Its size must then
  // be a multiple of 4, and it must be unmapped before the GPU uses it.
  WGPUBool mappedAtCreation = 0;
};
struct WGPUExtent3D
{
  uint32_t width = 0;
  // Height and depth default to 1, so a 1D extent needs only its width, while a width left at 0
  // describes an empty extent.
  uint32_t height = 1;
  // Holds depth for a 3D texture and the layer count otherwise; a cube map has 6 here.
  uint32_t depthOrArrayLayers = 1;
};
struct WGPUTextureDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUFlags usage = 0;
  uint32_t dimension = 0;
  WGPUExtent3D size;
  uint32_t format = 0;
  uint32_t mipLevelCount = 1;
  uint32_t sampleCount = 1;
  size_t viewFormatCount = 0;
  const uint32_t* viewFormats = nullptr;
};
struct WGPUTextureViewDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  uint32_t format = 0;
  uint32_t dimension = 0;
  uint32_t baseMipLevel = 0;
  // Zero is taken as a literal count, so a view has to state how many levels and layers it covers.
  uint32_t mipLevelCount = 0;
  uint32_t baseArrayLayer = 0;
  uint32_t arrayLayerCount = 0;
  uint32_t aspect = 0;
  WGPUFlags usage = 0;
};
struct WGPUSamplerDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  uint32_t addressModeU = 0;
  uint32_t addressModeV = 0;
  uint32_t addressModeW = 0;
  uint32_t magFilter = 0;
  uint32_t minFilter = 0;
  uint32_t mipmapFilter = 0;
  float lodMinClamp = 0.0f;
  // High enough not to restrict any real mip chain: even a 16384-texel texture has only 15 levels.
  float lodMaxClamp = 32.0f;
  uint32_t compare = 0;
  // Values above 1 require the magnification, minification and mipmap filters all to be Linear.
  uint16_t maxAnisotropy = 1;
};

// Shader modules
struct WGPUShaderModuleDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPUShaderSourceWGSL
{
  WGPUChainedStruct chain;
  WGPUStringView code;
};
// Chained after a SPIR-V source: lets implicit derivatives sit in non-uniform control flow.
struct WGPUDawnShaderModuleSPIRVOptionsDescriptor
{
  WGPUChainedStruct chain;
  WGPUBool allowNonUniformDerivatives = 0;
};
struct WGPUShaderSourceSPIRV
{
  WGPUChainedStruct chain;
  // A 1000-byte module is 250 here. Passing the byte count would make the library read four times
  // too far.
  uint32_t codeSize = 0; // words
  const uint32_t* code = nullptr;
};

// Bind-group and pipeline layouts
struct WGPUBufferBindingLayout
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t type = 0; // 0: not used
  WGPUBool hasDynamicOffset = 0;
  uint64_t minBindingSize = 0;
};
struct WGPUSamplerBindingLayout
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t type = 0;
};
struct WGPUTextureBindingLayout
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t sampleType = 0;
  uint32_t viewDimension = 0;
  WGPUBool multisampled = 0;
};
struct WGPUStorageTextureBindingLayout
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t access = 0;
  uint32_t format = 0;
  uint32_t viewDimension = 0;
};
// Exactly one of the four sub-records should be given a non-zero type, sample type or access; the
// zeros in the other three mark them as unused. The binding number must match the one in the
// shader.
struct WGPUBindGroupLayoutEntry
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t binding = 0;
  WGPUFlags visibility = 0;
  uint32_t bindingArraySize = 0;
  WGPUBufferBindingLayout buffer;
  WGPUSamplerBindingLayout sampler;
  WGPUTextureBindingLayout texture;
  WGPUStorageTextureBindingLayout storageTexture;
};
struct WGPUBindGroupLayoutDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  size_t entryCount = 0;
  const WGPUBindGroupLayoutEntry* entries = nullptr;
};
struct WGPUPipelineLayoutDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  size_t bindGroupLayoutCount = 0;
  const WGPUBindGroupLayout* bindGroupLayouts = nullptr;
  uint32_t immediateSize = 0;
};

// Render pipelines
// Both vertex records open with a chain pointer in the library's ABI.
struct WGPUVertexAttribute
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t format = 0;
  uint64_t offset = 0;
  uint32_t shaderLocation = 0;
};
struct WGPUVertexBufferLayout
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t stepMode = 0;
  // The byte distance between consecutive elements. Zero makes every vertex or instance read the
  // same element.
  uint64_t arrayStride = 0;
  size_t attributeCount = 0;
  const WGPUVertexAttribute* attributes = nullptr;
};
struct WGPUVertexState
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUShaderModule module = nullptr;
  // The null view lets the library pick the module's only entry point for this stage. An empty
  // view would instead be looked up as a name.
  WGPUStringView entryPoint;
  size_t constantCount = 0;
  // Left untyped since the constant record is not declared here. Keep it null with a constantCount
  // of 0.
  const void* constants = nullptr;
  size_t bufferCount = 0;
  const WGPUVertexBufferLayout* buffers = nullptr;
};
struct WGPUPrimitiveState
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t topology = 0;
  // Needed when a strip topology is drawn with indices, because it fixes the restart value: 0xFFFF
  // for Uint16, 0xFFFFFFFF for Uint32. It must stay Undefined for list topologies.
  uint32_t stripIndexFormat = 0;
  uint32_t frontFace = 0;
  uint32_t cullMode = 0;
  WGPUBool unclippedDepth = 0;
};
struct WGPUStencilFaceState
{
  uint32_t compare = 0;
  uint32_t failOp = 0;
  uint32_t depthFailOp = 0;
  uint32_t passOp = 0;
};
struct WGPUDepthStencilState
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t format = 0;
  uint32_t depthWriteEnabled = 0; // OptionalBool
  uint32_t depthCompare = 0;
  WGPUStencilFaceState stencilFront;
  WGPUStencilFaceState stencilBack;
  uint32_t stencilReadMask = 0xFFFFFFFFu;
  uint32_t stencilWriteMask = 0xFFFFFFFFu;
  int32_t depthBias = 0;
  float depthBiasSlopeScale = 0.0f;
  float depthBiasClamp = 0.0f;
};
struct WGPUMultisampleState
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t count = 1;
  uint32_t mask = 0xFFFFFFFFu;
  // Allowed only when the sample count is above 1.
  WGPUBool alphaToCoverageEnabled = 0;
};
struct WGPUBlendComponent
{
  uint32_t operation = 0;
  uint32_t srcFactor = 0;
  uint32_t dstFactor = 0;
};
struct WGPUBlendState
{
  WGPUBlendComponent color;
  WGPUBlendComponent alpha;
};
struct WGPUColorTargetState
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t format = 0;
  // Null turns blending off, so the shader's output replaces the target's contents.
  const WGPUBlendState* blend = nullptr;
  // The default 0 writes no channel at all; a normal target needs ColorWriteMask::All.
  WGPUFlags writeMask = 0;
};
struct WGPUFragmentState
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUShaderModule module = nullptr;
  WGPUStringView entryPoint;
  size_t constantCount = 0;
  const void* constants = nullptr;
  size_t targetCount = 0;
  const WGPUColorTargetState* targets = nullptr;
};
struct WGPURenderPipelineDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUPipelineLayout layout = nullptr;
  WGPUVertexState vertex;
  WGPUPrimitiveState primitive;
  const WGPUDepthStencilState* depthStencil = nullptr;
  WGPUMultisampleState multisample;
  // Null builds a pipeline with no fragment stage, as used for depth-only passes.
  const WGPUFragmentState* fragment = nullptr;
};

// Render passes and copies
struct WGPUColor
{
  double r = 0, g = 0, b = 0, a = 0;
};
struct WGPURenderPassColorAttachment
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUTextureView view = nullptr;
  uint32_t depthSlice = WGPU_DEPTH_SLICE_UNDEFINED;
  // Set only when the view is multisampled; it receives the averaged single-sample result when the
  // pass ends.
  WGPUTextureView resolveTarget = nullptr;
  uint32_t loadOp = 0;
  uint32_t storeOp = 0;
  WGPUColor clearValue;
};
struct WGPURenderPassDepthStencilAttachment
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUTextureView view = nullptr;
  uint32_t depthLoadOp = 0;
  uint32_t depthStoreOp = 0;
  float depthClearValue = 0.0f;
  // A read-only aspect must leave its load and store operations at 0. The same goes for the
  // stencil operations when the format has no stencil.
  WGPUBool depthReadOnly = 0;
  uint32_t stencilLoadOp = 0;
  uint32_t stencilStoreOp = 0;
  uint32_t stencilClearValue = 0;
  WGPUBool stencilReadOnly = 0;
};
struct WGPUPassTimestampWrites
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUQuerySet querySet = nullptr;
  // UINT32_MAX means this timestamp is not written, because 0 is a valid query index. At least one
  // of the two must be set, and they must differ.
  uint32_t beginningOfPassWriteIndex = UINT32_MAX;
  uint32_t endOfPassWriteIndex = UINT32_MAX;
};
struct WGPUQuerySetDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  uint32_t type = 0;
  // Each resolved timestamp takes 8 bytes, so a begin and end pair needs a count of 2 and 16 bytes
  // in the resolve buffer.
  uint32_t count = 0;
};
inline constexpr uint32_t kQueryTypeTimestamp = 2;
struct WGPURenderPassDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  size_t colorAttachmentCount = 0;
  const WGPURenderPassColorAttachment* colorAttachments = nullptr;
  const WGPURenderPassDepthStencilAttachment* depthStencilAttachment = nullptr;
  const void* occlusionQuerySet = nullptr;
  const WGPUPassTimestampWrites* timestampWrites = nullptr;
};
struct WGPUOrigin3D
{
  uint32_t x = 0, y = 0, z = 0;
};
struct WGPUTexelCopyTextureInfo
{
  WGPUTexture texture = nullptr;
  uint32_t mipLevel = 0;
  WGPUOrigin3D origin;
  uint32_t aspect = 1; // All
};
struct WGPUTexelCopyBufferLayout
{
  uint64_t offset = 0;
  // Copies recorded on an encoder between buffers and textures need a multiple of 256. A 100-texel
  // RGBA8 row holds 400 bytes and so takes a stride of 512. Writes through the queue have no such
  // rule.
  uint32_t bytesPerRow = WGPU_COPY_STRIDE_UNDEFINED;
  uint32_t rowsPerImage = WGPU_COPY_STRIDE_UNDEFINED;
};
struct WGPUTexelCopyBufferInfo
{
  WGPUTexelCopyBufferLayout layout;
  WGPUBuffer buffer = nullptr;
};

// Compute
struct WGPUComputeState
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUShaderModule module = nullptr;
  WGPUStringView entryPoint;
  size_t constantCount = 0;
  const void* constants = nullptr;
};
struct WGPUComputePipelineDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUPipelineLayout layout = nullptr; // null: derived from the shader
  WGPUComputeState compute;
};
// Set exactly one of buffer, sampler and textureView. The offset and size apply only to a buffer.
struct WGPUBindGroupEntry
{
  const WGPUChainedStruct* nextInChain = nullptr;
  uint32_t binding = 0;
  WGPUBuffer buffer = nullptr;
  uint64_t offset = 0;
  uint64_t size = WGPU_WHOLE_SIZE;
  WGPUSampler sampler = nullptr;
  WGPUTextureView textureView = nullptr;
};
struct WGPUBindGroupDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
  WGPUBindGroupLayout layout = nullptr;
  size_t entryCount = 0;
  const WGPUBindGroupEntry* entries = nullptr;
};
// Window surfaces
struct WGPUSurfaceDescriptor
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUStringView label;
};
struct WGPUSurfaceSourceXlibWindow
{
  WGPUChainedStruct chain;
  void* display = nullptr;
  uint64_t window = 0;
};
struct WGPUSurfaceSourceWaylandSurface
{
  WGPUChainedStruct chain;
  void* display = nullptr;
  void* surface = nullptr;
};
// The arrays belong to the library and stay valid until its free-members call, so copy out
// anything needed for longer.
struct WGPUSurfaceCapabilities
{
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUFlags usages = 0;
  size_t formatCount = 0;
  const uint32_t* formats = nullptr;
  size_t presentModeCount = 0;
  const uint32_t* presentModes = nullptr;
  size_t alphaModeCount = 0;
  const uint32_t* alphaModes = nullptr;
};
struct WGPUSurfaceConfiguration
{
  const WGPUChainedStruct* nextInChain = nullptr;
  WGPUDevice device = nullptr;
  uint32_t format = 0;
  WGPUFlags usage = 0;
  // Width and height must both be non-zero, so a minimised window cannot be configured.
  uint32_t width = 0;
  uint32_t height = 0;
  size_t viewFormatCount = 0;
  const uint32_t* viewFormats = nullptr;
  uint32_t alphaMode = 0;
  uint32_t presentMode = 0;
};
// Check the status before touching the texture. The texture reference obtained is the caller's to
// release.
struct WGPUSurfaceTexture
{
  WGPUChainedStruct* nextInChain = nullptr;
  WGPUTexture texture = nullptr;
  uint32_t status = 0;
};
static_assert(sizeof(WGPUSurfaceDescriptor) == 24 && sizeof(WGPUSurfaceSourceXlibWindow) == 32 &&
              sizeof(WGPUSurfaceSourceWaylandSurface) == 32);
// The 4-byte format at 16 is followed by 4 bytes of padding, because the 64-bit usage must start
// on a multiple of 8, at 24.
static_assert(sizeof(WGPUSurfaceCapabilities) == 64 && sizeof(WGPUSurfaceConfiguration) == 64 &&
              offsetof(WGPUSurfaceConfiguration, usage) == 24 && offsetof(WGPUSurfaceConfiguration, alphaMode) == 56);
static_assert(sizeof(WGPUSurfaceTexture) == 24);

static_assert(sizeof(WGPUComputePipelineDescriptor) == 80 && sizeof(WGPUBindGroupEntry) == 56 &&
              sizeof(WGPUBindGroupDescriptor) == 48);

static_assert(sizeof(WGPUShaderModuleDescriptor) == 24 && sizeof(WGPUShaderSourceWGSL) == 32 &&
              sizeof(WGPUShaderSourceSPIRV) == 32);
// The entry's own fields end at 28 and are padded to 32. The buffer, sampler, texture and storage
// records then take 24, 16, 24 and 24 bytes, putting texture at 72 and the end at 120.
static_assert(sizeof(WGPUBindGroupLayoutEntry) == 120 && offsetof(WGPUBindGroupLayoutEntry, buffer) == 32 &&
              offsetof(WGPUBindGroupLayoutEntry, texture) == 72);
static_assert(sizeof(WGPUBindGroupLayoutDescriptor) == 40 && sizeof(WGPUPipelineLayoutDescriptor) == 48);
static_assert(sizeof(WGPUVertexAttribute) == 32 && sizeof(WGPUVertexBufferLayout) == 40);
static_assert(sizeof(WGPUVertexState) == 64 && sizeof(WGPUPrimitiveState) == 32 &&
              sizeof(WGPUDepthStencilState) == 72 && sizeof(WGPUMultisampleState) == 24 &&
              sizeof(WGPUColorTargetState) == 32 && sizeof(WGPUFragmentState) == 64);
// The vertex state is embedded at 32 and takes 64 bytes, so primitive starts at 96 and ends at
// 128. The depth-stencil pointer fills 128 to 136, and the multisample state follows. Growing an
// embedded record shifts everything after it.
static_assert(sizeof(WGPURenderPipelineDescriptor) == 168 && offsetof(WGPURenderPipelineDescriptor, primitive) == 96 &&
              offsetof(WGPURenderPipelineDescriptor, multisample) == 136);
static_assert(sizeof(WGPURenderPassColorAttachment) == 72 && sizeof(WGPURenderPassDescriptor) == 64);
static_assert(sizeof(WGPUTexelCopyTextureInfo) == 32 && sizeof(WGPUTexelCopyBufferInfo) == 24);
static_assert(sizeof(WGPUCreateRenderPipelineAsyncCallbackInfo) == 40);
static_assert(sizeof(WGPUStringView) == 16);
static_assert(sizeof(WGPUPassTimestampWrites) == 24 && sizeof(WGPUQuerySetDescriptor) == 32);
static_assert(sizeof(WGPUChainedStruct) == 16);
static_assert(sizeof(WGPUFutureWaitInfo) == 16);
// With 8-byte pointers, the 4-byte mode is padded to 8, which gives 8 + 8 + 8 + 8 + 8 = 40. These
// sums assume a 64-bit target, and a 32-bit build stops here.
static_assert(sizeof(WGPURequestAdapterCallbackInfo) == 40);
static_assert(sizeof(WGPURequestDeviceCallbackInfo) == 40);
static_assert(sizeof(WGPUDeviceLostCallbackInfo) == 40);
static_assert(sizeof(WGPUUncapturedErrorCallbackInfo) == 32);
static_assert(sizeof(WGPUPopErrorScopeCallbackInfo) == 40);
static_assert(sizeof(WGPUBufferMapCallbackInfo) == 40 && sizeof(WGPUQueueWorkDoneCallbackInfo) == 40);
static_assert(sizeof(WGPUInstanceCapabilities) == 24);
static_assert(sizeof(WGPUInstanceDescriptor) == 32);
static_assert(sizeof(WGPURequestAdapterOptions) == 32 && offsetof(WGPURequestAdapterOptions, powerPreference) == 12);
static_assert(sizeof(WGPUDawnTogglesDescriptor) == 48);
static_assert(sizeof(WGPUQueueDescriptor) == 24);
// The queue descriptor takes 48 to 72 and the device-lost record 72 to 112, where the
// uncaptured-error record begins. Its 32 bytes bring the total to 144.
static_assert(sizeof(WGPUDeviceDescriptor) == 144 && offsetof(WGPUDeviceDescriptor, defaultQueue) == 48 &&
              offsetof(WGPUDeviceDescriptor, uncapturedErrorCallbackInfo) == 112);
static_assert(offsetof(WGPUAdapterInfo, backendType) == 72 && offsetof(WGPUAdapterInfo, reserved) == 96);
// Fourteen 32-bit limits fill 8 to 64. The lone maxVertexBuffers at 88 leaves 4 bytes of padding
// before the 64-bit maxBufferSize at 96, so inserting a limit in the middle would move all that
// follow.
static_assert(offsetof(WGPULimits, maxUniformBuffersPerShaderStage) == 60 &&
              offsetof(WGPULimits, maxUniformBufferBindingSize) == 64 &&
              offsetof(WGPULimits, minUniformBufferOffsetAlignment) == 80 && offsetof(WGPULimits, maxBufferSize) == 96 &&
              offsetof(WGPULimits, reserved) == 148);
static_assert(sizeof(WGPUCommandEncoderDescriptor) == 24);
static_assert(sizeof(WGPUBufferDescriptor) == 48);
// Format follows the 12-byte extent, which spans 36 to 48. After sampleCount ends at 60, 4 bytes
// of padding align viewFormatCount to 64.
static_assert(sizeof(WGPUTextureDescriptor) == 80 && offsetof(WGPUTextureDescriptor, format) == 48 &&
              offsetof(WGPUTextureDescriptor, viewFormatCount) == 64);
static_assert(sizeof(WGPUTextureViewDescriptor) == 64 && offsetof(WGPUTextureViewDescriptor, usage) == 56);
static_assert(sizeof(WGPUSamplerDescriptor) == 64 && offsetof(WGPUSamplerDescriptor, maxAnisotropy) == 60);

// A null view holds no text; a view with an explicit length holds exactly that many bytes.
inline WGPUStringView MakeView(const char* text) noexcept { return WGPUStringView{text, WGPU_STRLEN}; }
// An explicit length of 0 means the pointer is never read, so null is fine here. The result is a
// present but empty text, unlike a default-constructed view, which is the null text.
inline WGPUStringView EmptyView() noexcept { return WGPUStringView{nullptr, 0}; }

} // namespace ke::render::wgpu
