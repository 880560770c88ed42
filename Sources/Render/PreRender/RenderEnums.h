// Enumerations of the render front end (pipeline state, samplers, shaders, textures,
// renderer state flags) that effect and material documents use by name.
// The item names and values are stored in documents and must not change; the type
// registry registers each enum with its items in this order (RenderEnumRegistration.h).
#pragma once

#include <cstdint>

namespace ke::render {

// Unknown takes 0, so a zero-initialised value reads as "not determined" and not as a cube.
enum class SkyTextureType : int32_t {
  Unknown = 0,
  Cube = 1,
  Dome = 2,
  Sphere = 3,
};

enum class ResourceUsage : int32_t {
  Static = 0,
  Dynamic = 1,
  Stream = 2,
};

enum class PrimitiveTopology : int32_t {
  Points = 0,
  LineStrip = 1,
  Lines = 2,
  TriangleStrip = 3,
  TriangleFan = 4,
  Triangles = 5,
};

enum class BlendMode : int32_t {
  Normal = 0,
  Darken = 1,
  Multiply = 2,
  ColorBurn = 3,
  LinearBurn = 4,
  DarkenColor = 5,
  Lighten = 6,
  Screen = 7,
  ColorDodge = 8,
  LinearDodge = 9,
  LightenColor = 10,
  Overlay = 11,
  SoftLight = 12,
  HardLight = 13,
  VividLight = 14,
  LinearLight = 15,
  PinLight = 16,
  HardMix = 17,
  Difference = 18,
  Exclusion = 19,
  Subtract = 20,
  Divide = 21,
  Hue = 22,
  Color = 23,
  Saturation = 24,
  Luminosity = 25,
};

enum class BlendFactor : int32_t {
  Zero = 0,
  One = 1,
  SrcColor = 2,
  OneMinusSrcColor = 3,
  DstColor = 4,
  OneMinusDstColor = 5,
  SrcAlpha = 6,
  OneMinusSrcAlpha = 7,
  DstAlpha = 8,
  OneMinusDstAlpha = 9,
  ConstantColor = 10,
  OneMinusConstantColor = 11,
  ConstantAlpha = 12,
  OneMinusConstantAlpha = 13,
  SrcAlphaSaturate = 14,
  Src1Color = 15,
  OneMinusSrc1Color = 16,
  Src1Alpha = 17,
  OneMinusSrc1Alpha = 18,
};

enum class BlendOp : int32_t {
  Add = 0,
  Subtract = 1,
  ReverseSubtract = 2,
  Min = 3,
  Max = 4,
};

// FrontAndBack equals Front | Back (1 | 2 = 3), so the values also work as a two-bit mask once
// cast to an integer.
enum class CullMode : int32_t {
  None = 0,
  Front = 1,
  Back = 2,
  FrontAndBack = 3,
};

enum class TextureWrap : int32_t {
  ClampToEdge = 0,
  ClampToBorder = 1,
  Repeat = 2,
  MirroredRepeat = 3,
};

enum class TextureFiltering : int32_t {
  None = 0,
  Linear = 1,
  Bilinear = 2,
  Trilinear = 3,
  Anisotropic = 4,
};

// The values form a bit pattern: 1 is less, 2 is equal, 4 is greater. Lequal is 1 | 2 = 3,
// Notequal is 1 | 4 = 5, and 7 minus a value gives the opposite test: Less (1) and Gequal (6).
enum class CompareFunc : int32_t {
  Never = 0,
  Less = 1,
  Equal = 2,
  Lequal = 3,
  Greater = 4,
  Notequal = 5,
  Gequal = 6,
  Always = 7,
};

enum class StencilOp : int32_t {
  Keep = 0,
  Zero = 1,
  Replace = 2,
  Increment = 3,
  IncrementWrap = 4,
  Decrement = 5,
  DecrementWrap = 6,
  Invert = 7,
};

// Even values are the float forms and odd values the integer forms of the same colour.
enum class SamplerBorderColor : int32_t {
  BlackTransparentFloat = 0,
  BlackTransparentInt = 1,
  BlackOpaqueFloat = 2,
  BlackOpaqueInt = 3,
  WhiteOpaqueFloat = 4,
  WhiteOpaqueInt = 5,
};

enum class ShaderType : int32_t {
  Unknown = 0,
  Vertex = 1,
  Fragment = 2,
  Compute = 3,
  RayGen = 4,
  AnyHit = 5,
  ClosestHit = 6,
  Miss = 7,
  Intersection = 8,
  Callable = 9,
  // One past the last stage while the stages run without gaps from 0; a stage added after Callable
  // would move it.
  Count = 10,
};

// Values 0 to 3 are corners, 4 to 7 edge centres and 8 the middle; ScaleToFit names no position.
enum class TextureArrayAlignmentType : int32_t {
  AlignToTopLeft = 0,
  AlignToTopRight = 1,
  AlignToBottomLeft = 2,
  AlignToBottomRight = 3,
  AlignToTopCenter = 4,
  AlignToBottomCenter = 5,
  AlignToLeftCenter = 6,
  AlignToRightCenter = 7,
  AlignToCenter = 8,
  ScaleToFit = 9,
};

// Each value is a single bit, so sets are built with OR after a cast, as a scoped enum has no such
// operator of its own.
enum class RendererStateFlags : uint64_t {
  Shadows = 1,
  Fog = 2,
  MultiView = 4,
  Lighting = 8,
  PBR = 16,
  IBL = 32,
  VR = 64,
  RASibGrouping = 128,
  PointShadows = 256,
  // This is bit 17; bits 9 to 16 have no name here, so the flag text leaves them out.
  DepthPass = 131072,
};

// The named bits start at bit 1. DepthAndStencil is a bit of its own and does not contain Depth,
// so a test for Depth fails on a value of 4. Colour n is 8 << n.
enum class RTAttachmentFlags : uint64_t {
  Depth = 2,
  DepthAndStencil = 4,
  Color0 = 8,
  Color1 = 16,
  Color2 = 32,
  Color3 = 64,
};

enum class ShaderPrecisionType : int32_t {
  LowFloat = 0,
  MediumFloat = 1,
  HighFloat = 2,
  LowInt = 3,
  MediumInt = 4,
  HighInt = 5,
};

enum class TextureType : uint32_t {
  Unknown = 0,
  Texture1D = 1,
  Texture1DArray = 2,
  Texture2D = 3,
  Texture2DArray = 4,
  Texture3D = 5,
  TextureCube = 6,
  TextureCubeArray = 7,
};

// The combined forms are separate bits: BaseVertexBaseInstance is 4, not 1 | 2 = 3, and a set of 3
// reads as two separate names.
enum class DrawingCommandsFlags : uint32_t {
  BaseVertex = 1,
  BaseInstance = 2,
  BaseVertexBaseInstance = 4,
  MultiBaseVertex = 8,
  MultiBaseInstance = 16,
  MultiBaseVertexBaseInstance = 32,
};

enum class LightprobeMapType : int32_t {
  None = 0,
  Dome = 1,
  Sphere = 2,
  Cube = 3,
};

} // namespace ke::render
