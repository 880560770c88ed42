#pragma once
// Engine enumerations to GL enums and back. All pure; a value outside a table gives 0.
// GL enums travel as uint32_t so that this header needs no GL header.
#include "Render/Backend/Common/BackendEnums.h"
#include "Render/PreRender/RenderEnums.h"

#include <cstdint>

namespace ke::render {

// What SetObjectLabel names; GLObjectLabelIdentifier gives the GL identifier.
enum class GLObjectLabelKind : uint32_t { Shader = 0, Program = 1, Buffer = 2, Texture = 3, Framebuffer = 4 };

// Binding kind 0..6: uniform, storage, element array, array, copy read, copy write, pixel unpack.
uint32_t GLBufferTarget(uint32_t bindingKind);
// TextureType - 1 (0..6): 1D, 1D array, 2D, 2D array, 3D, cube, cube array.
uint32_t GLTextureTarget(uint32_t textureTargetIndex);
// Object kind 0..4: shader, program, buffer, texture, framebuffer.
uint32_t GLObjectLabelIdentifier(uint32_t objectKind);
uint32_t GLShaderType(ShaderType type);
uint32_t GLPrecisionType(ShaderPrecisionType type);
// One RTAttachmentFlags bit.
uint32_t GLAttachmentPoint(uint64_t attachmentBit);
// Low half all ones: draw; high half all ones: read; both: GL_FRAMEBUFFER; else 0.
uint32_t GLFramebufferTarget(uint64_t mask);
uint32_t VertexFormatComponentTypeGL(GfxVertexComponentFormat format);
GfxVertexComponentFormat GLAttribTypeToVertexFormat(uint32_t glType);
GfxShaderResourceType GLUniformTypeToShaderDataType(uint32_t glType);

uint32_t GLCompareFunc(CompareFunc f);
uint32_t GLStencilOp(StencilOp op);
uint32_t GLBlendFactor(BlendFactor f);
uint32_t GLBlendOp(BlendOp op);

// The GL enum's own name ("GL_DEBUG_SOURCE_API", ...); "" for any other value.
const char* DebugSourceName(uint32_t source);
const char* DebugTypeName(uint32_t type);
const char* DebugSeverityName(uint32_t severity);

}  // namespace ke::render
