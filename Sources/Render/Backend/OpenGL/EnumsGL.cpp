/*
 * Translates engine enum values into GL enums and reflected GL types back into engine codes. Dense
 * engine enums index small arrays through one bounds-checked lookup, flags and masks go through
 * switches, and the scattered GL type values are searched in pair tables. Array positions and pair
 * values are tied to the numbering of the engine enums, so renumbering one of those means changing
 * the table here too. The debug name functions return string literals, which the caller must not
 * free.
 */
#include "Render/Backend/OpenGL/EnumsGL.h"

#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <array>
#include <iterator>

namespace ke::render {

namespace {

// The index is compared as 64 bits before it is narrowed, so a large value cannot wrap back into
// the table. With 7 entries, index 6 gives the last one and index 7 gives 0.
template <size_t N>
uint32_t Pick(const std::array<uint32_t, N>& table, uint64_t index)
{
  return index < N ? table[size_t(index)] : 0;
}

}  // namespace

uint32_t GLBufferTarget(uint32_t bindingKind)
{
  static constexpr std::array<uint32_t, 7> t = {GL_UNIFORM_BUFFER,      GL_SHADER_STORAGE_BUFFER, GL_ELEMENT_ARRAY_BUFFER,
                                                GL_ARRAY_BUFFER,        GL_COPY_READ_BUFFER,      GL_COPY_WRITE_BUFFER,
                                                GL_PIXEL_UNPACK_BUFFER};
  return Pick(t, bindingKind);
}

uint32_t GLTextureTarget(uint32_t textureTargetIndex)
{
  static constexpr std::array<uint32_t, 7> t = {GL_TEXTURE_1D, GL_TEXTURE_1D_ARRAY, GL_TEXTURE_2D,
                                                GL_TEXTURE_2D_ARRAY, GL_TEXTURE_3D, GL_TEXTURE_CUBE_MAP,
                                                GL_TEXTURE_CUBE_MAP_ARRAY};
  return Pick(t, textureTargetIndex);
}

uint32_t GLObjectLabelIdentifier(uint32_t objectKind)
{
  // The entries follow the values of GLObjectLabelKind, so Texture (3) gives GL_TEXTURE. A new
  // kind needs its entry at the same position.
  static constexpr std::array<uint32_t, 5> t = {GL_SHADER, GL_PROGRAM, GL_BUFFER, GL_TEXTURE, GL_FRAMEBUFFER};
  return Pick(t, objectKind);
}

uint32_t GLShaderType(ShaderType type)
{
  switch (type) {
    case ShaderType::Vertex: return GL_VERTEX_SHADER;
    case ShaderType::Fragment: return GL_FRAGMENT_SHADER;
    case ShaderType::Compute: return GL_COMPUTE_SHADER;
    default: return 0;
  }
}

uint32_t GLPrecisionType(ShaderPrecisionType type)
{
  static constexpr std::array<uint32_t, 6> t = {GL_LOW_FLOAT, GL_MEDIUM_FLOAT, GL_HIGH_FLOAT,
                                                GL_LOW_INT,   GL_MEDIUM_INT,   GL_HIGH_INT};
  return Pick(t, uint32_t(type));
}

uint32_t GLAttachmentPoint(uint64_t attachmentBit)
{
  // The whole value is compared, not tested bit by bit: a mask with Color0 and Color1 both set
  // matches no case and gives 0.
  switch (attachmentBit) {
    case uint64_t(RTAttachmentFlags::Depth): return GL_DEPTH_ATTACHMENT;
    case uint64_t(RTAttachmentFlags::DepthAndStencil): return GL_DEPTH_STENCIL_ATTACHMENT;
    case uint64_t(RTAttachmentFlags::Color0): return GL_COLOR_ATTACHMENT0;
    case uint64_t(RTAttachmentFlags::Color1): return GL_COLOR_ATTACHMENT1;
    case uint64_t(RTAttachmentFlags::Color2): return GL_COLOR_ATTACHMENT2;
    case uint64_t(RTAttachmentFlags::Color3): return GL_COLOR_ATTACHMENT3;
    default: return 0;
  }
}

uint32_t GLFramebufferTarget(uint64_t mask)
{
  switch (mask) {
    case 0x00000000FFFFFFFFull: return GL_DRAW_FRAMEBUFFER;
    case 0xFFFFFFFF00000000ull: return GL_READ_FRAMEBUFFER;
    case 0xFFFFFFFFFFFFFFFFull: return GL_FRAMEBUFFER;
    default: return 0;
  }
}

// An integer component type takes four consecutive codes, one per vector size. Float and double
// take thirteen each: four sizes and nine matrix shapes. So 10 gives GL_INT and 33, a 3x3 matrix
// in kAttribTypes, gives GL_FLOAT. The bounds must stay in step with that table.
uint32_t VertexFormatComponentTypeGL(GfxVertexComponentFormat format)
{
  const int v = int(format);
  if (v >= 1 && v <= 4) return GL_BYTE;
  if (v >= 5 && v <= 8) return GL_SHORT;
  if (v >= 9 && v <= 12) return GL_INT;
  if (v >= 13 && v <= 16) return GL_UNSIGNED_BYTE;
  if (v >= 17 && v <= 20) return GL_UNSIGNED_SHORT;
  if (v >= 21 && v <= 24) return GL_UNSIGNED_INT;
  if (v >= 25 && v <= 37) return GL_FLOAT;
  if (v >= 38 && v <= 50) return GL_DOUBLE;
  return 0;
}

namespace {

// One row of a reflection table: the GL type and the engine code it maps to.
struct TypePair { uint32_t gl; int value; };

// Shared by attribute and uniform reflection: the value columns differ.
constexpr TypePair kAttribTypes[] = {
    {GL_INT, 9}, {GL_INT_VEC2, 10}, {GL_INT_VEC3, 11}, {GL_INT_VEC4, 12},
    {GL_UNSIGNED_INT, 21}, {GL_UNSIGNED_INT_VEC2, 22}, {GL_UNSIGNED_INT_VEC3, 23}, {GL_UNSIGNED_INT_VEC4, 24},
    {GL_FLOAT, 25}, {GL_FLOAT_VEC2, 26}, {GL_FLOAT_VEC3, 27}, {GL_FLOAT_VEC4, 28},
    {GL_FLOAT_MAT2, 29}, {GL_FLOAT_MAT2x3, 30}, {GL_FLOAT_MAT2x4, 31}, {GL_FLOAT_MAT3x2, 32},
    {GL_FLOAT_MAT3, 33}, {GL_FLOAT_MAT3x4, 34}, {GL_FLOAT_MAT4x2, 35}, {GL_FLOAT_MAT4x3, 36}, {GL_FLOAT_MAT4, 37},
    {GL_DOUBLE, 38}, {GL_DOUBLE_VEC2, 39}, {GL_DOUBLE_VEC3, 40}, {GL_DOUBLE_VEC4, 41},
    {GL_DOUBLE_MAT2, 42}, {GL_DOUBLE_MAT2x3, 43}, {GL_DOUBLE_MAT2x4, 44}, {GL_DOUBLE_MAT3x2, 45},
    {GL_DOUBLE_MAT3, 46}, {GL_DOUBLE_MAT3x4, 47}, {GL_DOUBLE_MAT4x2, 48}, {GL_DOUBLE_MAT4x3, 49}, {GL_DOUBLE_MAT4, 50},
};

// Uniform codes start with the bool types at 1, so the same GL type has another number than in
// kAttribTypes: GL_INT is 5 here and 9 there.
constexpr TypePair kUniformTypes[] = {
    {GL_BOOL, 1}, {GL_BOOL_VEC2, 2}, {GL_BOOL_VEC3, 3}, {GL_BOOL_VEC4, 4},
    {GL_INT, 5}, {GL_INT_VEC2, 6}, {GL_INT_VEC3, 7}, {GL_INT_VEC4, 8},
    {GL_UNSIGNED_INT, 9}, {GL_UNSIGNED_INT_VEC2, 10}, {GL_UNSIGNED_INT_VEC3, 11}, {GL_UNSIGNED_INT_VEC4, 12},
    {GL_FLOAT, 13}, {GL_FLOAT_VEC2, 14}, {GL_FLOAT_VEC3, 15}, {GL_FLOAT_VEC4, 16},
    {GL_FLOAT_MAT2, 17}, {GL_FLOAT_MAT2x3, 18}, {GL_FLOAT_MAT2x4, 19}, {GL_FLOAT_MAT3x2, 20},
    {GL_FLOAT_MAT3, 21}, {GL_FLOAT_MAT3x4, 22}, {GL_FLOAT_MAT4x2, 23}, {GL_FLOAT_MAT4x3, 24}, {GL_FLOAT_MAT4, 25},
    {GL_DOUBLE, 26}, {GL_DOUBLE_VEC2, 27}, {GL_DOUBLE_VEC3, 28}, {GL_DOUBLE_VEC4, 29},
    {GL_DOUBLE_MAT2, 30}, {GL_DOUBLE_MAT2x3, 31}, {GL_DOUBLE_MAT2x4, 32}, {GL_DOUBLE_MAT3x2, 33},
    {GL_DOUBLE_MAT3, 34}, {GL_DOUBLE_MAT3x4, 35}, {GL_DOUBLE_MAT4x2, 36}, {GL_DOUBLE_MAT4x3, 37}, {GL_DOUBLE_MAT4, 38},
};

// Linear search that returns 0 for a type it does not find. No row may therefore carry the value
// 0.
template <size_t N>
int Find(const TypePair (&table)[N], uint32_t gl)
{
  for (const TypePair& p : table)
    if (p.gl == gl) return p.value;
  return 0;
}

}  // namespace

GfxVertexComponentFormat GLAttribTypeToVertexFormat(uint32_t glType)
{
  return GfxVertexComponentFormat(Find(kAttribTypes, glType));
}

GfxShaderResourceType GLUniformTypeToShaderDataType(uint32_t glType)
{
  // The table must be searched before the ranges below. GL_UNSIGNED_INT_VEC2 to
  // GL_UNSIGNED_INT_VEC4 have values inside the second sampler range and would otherwise be taken
  // for textures.
  if (int v = Find(kUniformTypes, glType)) return GfxShaderResourceType(v);
  // The image and sampler enums sit in contiguous ranges of the GL registry.
  if (glType >= GL_IMAGE_1D && glType <= GL_UNSIGNED_INT_IMAGE_2D_MULTISAMPLE_ARRAY) return GfxShaderResourceType::Image;
  // Three ranges are needed because the array, integer and multisample samplers were numbered
  // apart from the first ones.
  if ((glType >= GL_SAMPLER_1D && glType <= GL_SAMPLER_2D_RECT_SHADOW) ||
      (glType >= GL_SAMPLER_1D_ARRAY && glType <= GL_UNSIGNED_INT_SAMPLER_BUFFER) ||
      (glType >= GL_SAMPLER_2D_MULTISAMPLE && glType <= GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY))
    return GfxShaderResourceType::Texture;
  return GfxShaderResourceType(0);
}

uint32_t GLCompareFunc(CompareFunc f)
{
  static constexpr std::array<uint32_t, 8> t = {GL_NEVER,   GL_LESS,     GL_EQUAL,  GL_LEQUAL,
                                                GL_GREATER, GL_NOTEQUAL, GL_GEQUAL, GL_ALWAYS};
  return Pick(t, uint32_t(f));
}

uint32_t GLStencilOp(StencilOp op)
{
  // The wrapping form follows its clamping form: 3 is GL_INCR, 4 GL_INCR_WRAP and 5 GL_DECR.
  static constexpr std::array<uint32_t, 8> t = {GL_KEEP, GL_ZERO,      GL_REPLACE,   GL_INCR,
                                                GL_INCR_WRAP, GL_DECR, GL_DECR_WRAP, GL_INVERT};
  return Pick(t, uint32_t(op));
}

uint32_t GLBlendFactor(BlendFactor f)
{
  // GL_ZERO is itself 0, so the result for factor 0 and for a factor outside the table is the
  // same, and a caller cannot use 0 to detect a bad value.
  static constexpr std::array<uint32_t, 19> t = {
      GL_ZERO, GL_ONE, GL_SRC_COLOR, GL_ONE_MINUS_SRC_COLOR, GL_DST_COLOR, GL_ONE_MINUS_DST_COLOR, GL_SRC_ALPHA,
      GL_ONE_MINUS_SRC_ALPHA, GL_DST_ALPHA, GL_ONE_MINUS_DST_ALPHA, GL_CONSTANT_COLOR, GL_ONE_MINUS_CONSTANT_COLOR,
      GL_CONSTANT_ALPHA, GL_ONE_MINUS_CONSTANT_ALPHA, GL_SRC_ALPHA_SATURATE, GL_SRC1_COLOR, GL_ONE_MINUS_SRC1_COLOR,
      GL_SRC1_ALPHA, GL_ONE_MINUS_SRC1_ALPHA};
  return Pick(t, uint32_t(f));
}

uint32_t GLBlendOp(BlendOp op)
{
  static constexpr std::array<uint32_t, 5> t = {GL_FUNC_ADD, GL_FUNC_SUBTRACT, GL_FUNC_REVERSE_SUBTRACT, GL_MIN,
                                                GL_MAX};
  return Pick(t, uint32_t(op));
}

// The # operator takes its argument before macro expansion, so the returned text is the enum's
// spelling although the case label becomes its number.
#define KE_GL_NAME(e) \
  case e: return #e;

const char* DebugSourceName(uint32_t source)
{
  switch (source) {
    KE_GL_NAME(GL_DEBUG_SOURCE_API)
    KE_GL_NAME(GL_DEBUG_SOURCE_WINDOW_SYSTEM)
    KE_GL_NAME(GL_DEBUG_SOURCE_SHADER_COMPILER)
    KE_GL_NAME(GL_DEBUG_SOURCE_THIRD_PARTY)
    KE_GL_NAME(GL_DEBUG_SOURCE_APPLICATION)
    KE_GL_NAME(GL_DEBUG_SOURCE_OTHER)
    default: return "";
  }
}

const char* DebugTypeName(uint32_t type)
{
  switch (type) {
    KE_GL_NAME(GL_DEBUG_TYPE_ERROR)
    KE_GL_NAME(GL_DEBUG_TYPE_DEPRECATED_BEHAVIOR)
    KE_GL_NAME(GL_DEBUG_TYPE_UNDEFINED_BEHAVIOR)
    KE_GL_NAME(GL_DEBUG_TYPE_PORTABILITY)
    KE_GL_NAME(GL_DEBUG_TYPE_PERFORMANCE)
    KE_GL_NAME(GL_DEBUG_TYPE_MARKER)
    KE_GL_NAME(GL_DEBUG_TYPE_PUSH_GROUP)
    KE_GL_NAME(GL_DEBUG_TYPE_POP_GROUP)
    KE_GL_NAME(GL_DEBUG_TYPE_OTHER)
    default: return "";
  }
}

const char* DebugSeverityName(uint32_t severity)
{
  switch (severity) {
    KE_GL_NAME(GL_DEBUG_SEVERITY_HIGH)
    KE_GL_NAME(GL_DEBUG_SEVERITY_MEDIUM)
    KE_GL_NAME(GL_DEBUG_SEVERITY_LOW)
    KE_GL_NAME(GL_DEBUG_SEVERITY_NOTIFICATION)
    default: return "";
  }
}

#undef KE_GL_NAME

}  // namespace ke::render
