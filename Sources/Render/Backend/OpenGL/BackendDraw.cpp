// Draw execution of the GL backend: standalone constants, texture and sampler bindings,
// vertex attribute arrays from the draw's streams (base vertex and base instance emulated
// where the GL lacks them), and one GL draw call per range. The binding memo lets a run of
// draws with the same inputs bind nothing again.
#include "Render/Backend/OpenGL/BackendGL.h"

#include "Core/Log/Log.h"
#include "Render/Backend/Common/ReplayStatistics.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <cstring>

namespace ke::render {

namespace {

// A reference to the shared table, not a copy, so entry points that get loaded after static
// initialisation are still seen here.
const GLEntryPointTable& gl = GLEntryPoints;

// The result depends on the numeric order of the enum, so adding or moving a format means
// revisiting these ranges: 30 gives 2 and 50 gives 4. Zero and values above 50 give 0, for which
// BindVertexData reserves no location and sets no pointer.
uint32_t LocationCount(GfxVertexComponentFormat format)
{
  const uint32_t v = uint32_t(format);
  if (v == 0 || v > 50) return 0;
  if (v <= 28 || v == 38 || v == 39) return 1;
  if ((v >= 29 && v <= 31) || (v >= 40 && v <= 44)) return 2;
  if ((v >= 32 && v <= 34) || (v >= 45 && v <= 47)) return 3;
  return 4;
}

// BindVertexData uses the result as the distance from one location's data to the next within an
// element. Up to 37 it is component count times component size; from 38 on the sizes are spelled
// out. A format that LocationCount gives 0 gets 0 here as well.
uint32_t BytesPerLocation(GfxVertexComponentFormat format)
{
  const uint32_t v = uint32_t(format);
  if (v == 0 || v > 50) return 0;
  if (v >= 38) {
    if (v == 38) return 8;
    if (v <= 41) return 16;
    // The tests above leave only 42 to 50 here, so the index stays within the nine entries. For 46
    // it is kRows[4] = 3, and each location advances by 3 * 8 = 24 bytes.
    static constexpr uint32_t kRows[9] = {2, 3, 4, 2, 3, 4, 2, 3, 4}; // 42..50: columns x rows
    return kRows[v - 42] * 8;
  }
  // Picks the byte size of one component by range: 3 gives 1, 7 gives 2, 11 gives 4, 18 gives 2,
  // and 21 to 37 give 4.
  const uint32_t component = v <= 4 ? 1 : v <= 8 ? 2 : v <= 12 ? 4 : v <= 16 ? 1 : v <= 20 ? 2 : 4;
  return VertexFormatComponentCount(format) * component;
}

template <typename T>
const T* As(const uint8_t* p)
{
  return reinterpret_cast<const T*>(p);
}

}  // namespace

// The id and serial together stand for the buffer, so a reused id with a new serial does not
// match; the storage pointer is left out. DrawInternal skips binding on a match, so a new field
// that affects attribute pointers or the index buffer belongs in this comparison too.
bool VertexStreamBinding::SameAs(const VertexStreamBinding& o) const noexcept
{
  return buffer.id == o.buffer.id && buffer.serial == o.buffer.serial && baseOffset == o.baseOffset &&
         elements == o.elements && elementCount == o.elementCount && stride == o.stride &&
         streamWord == o.streamWord && perInstance == o.perInstance;
}

// Textures take a path of their own, in which the location is a texture unit. Other values are
// copied to the scratch buffer and sent with glUniform*, which writes to the program in use, so
// that program must be current before the call.
bool BackendGL::BindConstant(const ProgramConstant& constant, const void* value, uint64_t byteCount)
{
  // A negative location marks a constant with nothing to set. That counts as success and is left
  // out of the statistics.
  if (constant.location < 0) return true;
  ++mFrameStats.constantBindings;
  if (!value) {
    KE_LOG_ERROR("BackendGL::BindConstant: no data provided for shader constant '{}'", constant.name);
    return false;
  }
  const uint32_t type = uint32_t(constant.dataType);
  // An array size of 0 or less means a single value, so the count handed to GL is at least 1.
  const GLsizei count = GLsizei(std::max(constant.arraySize, 1));
  const GLint location = constant.location;
  if (type == 40) {
    const auto* bytes = static_cast<const uint8_t*>(value);
    // Each texture takes 32 bytes: a 16-byte texture id followed by a 16-byte sampler id. Three
    // textures therefore need 96 bytes.
    if (byteCount < uint64_t(count) * 32) {
      KE_LOG_ERROR("BackendGL::BindConstant: {} bytes for the {} textures of '{}'", byteCount, count, constant.name);
      return false;
    }
    for (GLsizei k = 0; k < count; ++k) {
      ResourceIdPair texture, sampler;
      // The ids are copied out byte by byte, so the caller's data needs no particular alignment.
      memcpy(&texture, bytes + k * 32, 16);
      memcpy(&sampler, bytes + k * 32 + 16, 16);
      // The cast gives null both for an id with no storage and for storage of another class; both
      // end in the same error. Units bound for earlier elements of the array stay bound when a
      // later one fails.
      auto* t = dynamic_cast<TextureGL*>(TextureStorageById(texture));
      if (!t) {
        KE_LOG_ERROR("BackendGL::BindConstant: shader texture '{}[{}]' has {} (texture '{}')", constant.name, k,
                     "no texture", "<null>");
        return false;
      }
      auto* s = dynamic_cast<SamplerGL*>(SamplerStorageById(sampler));
      if (!s || &s->Backend() != this) {
        KE_LOG_ERROR("BackendGL::BindConstant: shader texture '{}[{}]' has {} (texture '{}')", constant.name, k,
                     "no sampler", t->Name());
        return false;
      }
      // Array elements take consecutive units: with location 4, element 2 goes to unit 6.
      const uint32_t unit = uint32_t(location + k);
      mStateCache.BindTextureOnUnit(unit, uint32_t(TextureTypeIndex(*t)), t->GLName());
      mStateCache.BindSampler(unit, s->GLName());
    }
    return true;
  }
  const uint32_t element = ShaderDataTypeSize(constant.dataType);
  // Bools grow from their one byte to a 32-bit integer, so they need more room than they arrive
  // in: 5 bools give 5 bytes and need 20. For the other types both sizes are equal.
  const uint64_t needed = uint64_t(count) * (type == 1 ? 4 : element);
  const uint64_t given = uint64_t(count) * element;
  // These types are reported but return true, so the caller does not treat them as a failed
  // binding. Type 40 was dealt with above and does not reach this test.
  if (element == 0 || (type >= 2 && type <= 4) || type >= 39) {
    KE_LOG_ERROR("BackendGL::BindConstant: data type '{}' not yet implemented", ShaderDataTypeName(constant.dataType));
    return true;
  }
  if (byteCount < given) {
    KE_LOG_ERROR("BackendGL::BindConstant: {} bytes for the {} bytes of '{}'", byteCount, given, constant.name);
    return false;
  }
  ReserveConstantScratch(size_t(needed));
  // The pointer is taken after the reserve, because making room may move the buffer.
  uint8_t* scratch = mConstantScratch.data();
  memcpy(scratch, value, size_t(given));
  const uint8_t* p = scratch;
  switch (type) {
    case 1: {
      // Bools arrive one byte each; GL takes 32-bit integers. Widen in place from the end.
      auto* words = reinterpret_cast<int32_t*>(scratch);
      // With 3 bools, words[2] fills bytes 8 to 11 first and words[0] bytes 0 to 3 last. Going
      // forward, words[0] would overwrite bools 1 and 2 before they were read.
      for (GLsizei i = count; i-- > 0;) words[i] = scratch[i] ? 1 : 0;
      gl.glUniform1iv(location, count, words);
      break;
    }
    case 5: gl.glUniform1iv(location, count, As<GLint>(p)); break;
    case 6: gl.glUniform2iv(location, count, As<GLint>(p)); break;
    case 7: gl.glUniform3iv(location, count, As<GLint>(p)); break;
    case 8: gl.glUniform4iv(location, count, As<GLint>(p)); break;
    case 9: gl.glUniform1uiv(location, count, As<GLuint>(p)); break;
    case 10: gl.glUniform2uiv(location, count, As<GLuint>(p)); break;
    case 11: gl.glUniform3uiv(location, count, As<GLuint>(p)); break;
    case 12: gl.glUniform4uiv(location, count, As<GLuint>(p)); break;
    case 13: gl.glUniform1fv(location, count, As<GLfloat>(p)); break;
    case 14: gl.glUniform2fv(location, count, As<GLfloat>(p)); break;
    case 15: gl.glUniform3fv(location, count, As<GLfloat>(p)); break;
    case 16: gl.glUniform4fv(location, count, As<GLfloat>(p)); break;
    // GL_FALSE means the data is already column by column. In GL's naming 2x3 is two columns of
    // three rows, so case 18 reads six floats per matrix.
    case 17: gl.glUniformMatrix2fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    case 18: gl.glUniformMatrix2x3fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    case 19: gl.glUniformMatrix2x4fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    case 20: gl.glUniformMatrix3x2fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    case 21: gl.glUniformMatrix3fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    case 22: gl.glUniformMatrix3x4fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    case 23: gl.glUniformMatrix4x2fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    case 24: gl.glUniformMatrix4x3fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    case 25: gl.glUniformMatrix4fv(location, count, GL_FALSE, As<GLfloat>(p)); break;
    default: {
      // Doubles need GL 4.0 or the fp64 extension; without them the entry points stay null.
      const GLdouble* d = As<GLdouble>(p);
      // A null entry point leaves the uniform as it was, and BindConstant still returns true.
      switch (type) {
        case 26: if (gl.glUniform1dv) gl.glUniform1dv(location, count, d); break;
        case 27: if (gl.glUniform2dv) gl.glUniform2dv(location, count, d); break;
        case 28: if (gl.glUniform3dv) gl.glUniform3dv(location, count, d); break;
        case 29: if (gl.glUniform4dv) gl.glUniform4dv(location, count, d); break;
        case 30: if (gl.glUniformMatrix2dv) gl.glUniformMatrix2dv(location, count, GL_FALSE, d); break;
        case 31: if (gl.glUniformMatrix2x3dv) gl.glUniformMatrix2x3dv(location, count, GL_FALSE, d); break;
        case 32: if (gl.glUniformMatrix2x4dv) gl.glUniformMatrix2x4dv(location, count, GL_FALSE, d); break;
        case 33: if (gl.glUniformMatrix3x2dv) gl.glUniformMatrix3x2dv(location, count, GL_FALSE, d); break;
        case 34: if (gl.glUniformMatrix3dv) gl.glUniformMatrix3dv(location, count, GL_FALSE, d); break;
        case 35: if (gl.glUniformMatrix3x4dv) gl.glUniformMatrix3x4dv(location, count, GL_FALSE, d); break;
        case 36: if (gl.glUniformMatrix4x2dv) gl.glUniformMatrix4x2dv(location, count, GL_FALSE, d); break;
        case 37: if (gl.glUniformMatrix4x3dv) gl.glUniformMatrix4x3dv(location, count, GL_FALSE, d); break;
        case 38: if (gl.glUniformMatrix4dv) gl.glUniformMatrix4dv(location, count, GL_FALSE, d); break;
        default: break;
      }
    }
  }
  return true;
}

// For each attribute of the program, reserves its locations, finds the first stream element with
// the same semantic and points the locations at it. The first vertex and instance are folded into
// the byte offsets, which is how DrawInternal emulates a base the GL call cannot take. On failure
// some pointers may already have changed, but the set of enabled arrays has not.
bool BackendGL::BindVertexData(const ShaderProgramGL& program, const VertexStreamBinding* streams,
                               uint32_t streamCount, uint32_t firstVertex, int32_t firstInstance)
{
  ++mFrameStats.vertexBindings;
  // Timed only while a frame replays: direct draws outside the replay cost no clock reads.
  ScopedCpuTimer timer(mFrameStats.framesInReplay ? &mFrameStats.vertexInputMilliseconds : nullptr);
  const uint32_t limit = uint32_t(mAttribInUse.size());
  // The array does two jobs: it catches overlapping attributes below, and at the end it is the
  // mask of arrays to enable. Marks left from the last call would spoil both.
  std::fill(mAttribInUse.begin(), mAttribInUse.end(), 0);
  for (const ProgramAttribute& attribute : program.Attributes()) {
    const uint32_t n = LocationCount(attribute.format);
    const uint32_t location = uint32_t(std::max(attribute.location, 0));
    // The end is exclusive: with a limit of 16, four locations starting at 12 fit, while starting
    // at 13 they are refused.
    if (location + n > limit) {
      KE_LOG_ERROR("Input vertex attribute {} for shader requires out of bounds locations {}-{} (limit = {}).",
                   VertexSemanticName(attribute.semantic), location, location + n, limit);
      return false;
    }
    for (uint32_t j = 0; j < n; ++j) {
      if (mAttribInUse[location + j]) {
        KE_LOG_ERROR("shader attribute location {} is occupied more than once", location + j);
        return false;
      }
      mAttribInUse[location + j] = 1;
    }
    bool found = false;
    for (uint32_t s = 0; s < streamCount && !found; ++s) {
      const VertexStreamBinding& stream = streams[s];
      // A caller that has already resolved the buffer passes its storage and saves the lookup by
      // id.
      BufferGL* buffer = stream.storage ? stream.storage : dynamic_cast<BufferGL*>(BufferStorageById(stream.buffer));
      if (!buffer) return false;
      // GL records the currently bound vertex buffer in each attribute pointer call, so the buffer
      // has to be bound before the pointers are set.
      mStateCache.BindBuffer(3, buffer->GLName());
      for (uint32_t e = 0; e < stream.elementCount; ++e) {
        const VertexAttribute& element = stream.elements[e];
        if (element.semantic != attribute.semantic) continue;
        found = true;
        // With first vertex 100, stride 32, stream offset 256 and element offset 12, the attribute
        // starts at byte 100 * 32 + 256 + 12 = 3468. A per-instance stream counts from the first
        // instance instead, with negative values taken as 0.
        const uint64_t base = uint64_t(stream.perInstance ? uint32_t(std::max(firstInstance, 0)) : firstVertex) *
                                  stream.stride +
                              stream.baseOffset + element.offset;
        VertexAttribPointerGL record;
        record.buffer = buffer->GLName();
        record.count = VertexFormatComponentCount(element.format);
        record.type = VertexFormatComponentTypeGL(element.format);
        record.stride = uint32_t(stream.stride);
        const uint32_t f = uint32_t(attribute.format);
        const uint32_t ef = uint32_t(element.format);
        // Normalizing applies to the integer formats, 1 to 24; the flag is dropped for the others.
        record.normalized = element.normalized && ef >= 1 && ef <= 24 ? 1 : 0;
        for (uint32_t j = 0; j < n; ++j) {
          // Format 45 takes three locations of 16 bytes each, so their pointers are base, base +
          // 16 and base + 32.
          record.pointer = base + uint64_t(j) * BytesPerLocation(element.format);
          if (f >= 1 && f <= 24)
            mStateCache.SetVertexAttribIPointer(location + j, record);
          else if (f >= 38 && f <= 50)
            mStateCache.SetVertexAttribLPointer(location + j, record);
          else
            mStateCache.SetVertexAttribPointer(location + j, record);
          // The divisor stays with the location from earlier draws, so it is set back to 0 for
          // per-vertex data as well as to 1 for per-instance data.
          mStateCache.SetVertexAttribDivisor(location + j, stream.perInstance ? 1 : 0);
        }
        break;
      }
    }
    if (!found) {
      KE_LOG_ERROR("Vertex shader is expecting attribute {}, but there is no such attribute in the input geometry",
                   VertexSemanticName(attribute.semantic));
      return false;
    }
  }
  // Done last, once each attribute has a pointer. Locations this program does not use carry 0 in
  // the mask.
  mStateCache.SetVertexAttribArraysEnabled(mAttribInUse.data(), limit);
  return true;
}

bool BackendGL::Draw(PipelineGL* pipeline, RenderTargetGL* target, const VertexStreamBinding* indexStream,
                     const VertexStreamBinding* streams, uint32_t streamCount, const DrawRange* ranges,
                     uint32_t rangeCount)
{
  return DrawInternal(pipeline, indexStream, streams, streamCount, ranges, rangeCount, target);
}

// Compares the inputs with the memo of the last draw, binds what differs, issues one GL call per
// range and records the new memo. A false return can come after some ranges have been drawn.
bool BackendGL::DrawInternal(PipelineGL* pipeline, const VertexStreamBinding* indexStream,
                             const VertexStreamBinding* streams, uint32_t streamCount, const DrawRange* ranges,
                             uint32_t rangeCount, RenderTargetGL* target)
{
  if (!pipeline || (!ranges && rangeCount) || (!streams && streamCount)) return false;
  const DrawBindingMemo& m = mDrawMemo;
  // The last draw's pipeline on the same target left its fixed state in place (whatever
  // changes that state drops the memo): only the vertex inputs may differ.
  const bool samePipeline = m.valid && m.pipeline == pipeline && m.target == target;
  // The memo has room for four streams, so a draw with more is bound afresh.
  bool reuse = samePipeline && m.indexed == (indexStream != nullptr) && m.streamCount == streamCount &&
               streamCount <= 4;
  if (reuse && indexStream) reuse = m.index.SameAs(*indexStream);
  for (uint32_t s = 0; reuse && s < streamCount; ++s) reuse = m.streams[s].SameAs(streams[s]);
  // Cleared before the work starts, so each early return below leaves no memo behind. Only the
  // flag changes: m refers to the same object, and its base values are still read further down.
  mDrawMemo.valid = false;
  ShaderProgramGL* program = pipeline->Program();
  if (!program || program->State() != ProgramState::Ready) return false;
  const uint32_t features = mCapabilities.drawingCommands;
  uint32_t boundVertex = 0;
  int32_t boundInstance = 0;
  if (!reuse) {
    if (indexStream) {
      BufferGL* indices = indexStream->storage ? indexStream->storage
                                               : dynamic_cast<BufferGL*>(BufferStorageById(indexStream->buffer));
      if (!indices) return false;
      mStateCache.BindBuffer(2, indices->GLName());
    }
    // The choice of draw buffers belongs to the bound framebuffer, so the framebuffer is bound
    // before SelectDrawBuffers.
    mStateCache.BindFramebuffer(kGLBothFramebuffersMask, FramebufferOf(target));
    SelectDrawBuffers(target, pipeline->ColorAttachmentMask());
    mStateCache.UseProgram(program->GLProgram());
    const DrawRange first = rangeCount ? ranges[0] : DrawRange{};
    // A base the GL can take as a draw argument stays out of the pointers and counts as 0 here;
    // otherwise the first range's base is folded in, so that range usually needs no second
    // binding.
    boundVertex = (features & 0x2D) ? 0 : first.baseVertex;
    boundInstance = (features & 0x36) ? 0 : int32_t(first.firstInstance);
    if (!BindVertexData(*program, streams, streamCount, boundVertex, boundInstance)) return false;
    if (!samePipeline) mStateCache.ApplyPipelineState(pipeline->FixedState());
  } else {
    // The pointers still contain the bases of the last binding. If instance 7 was folded in then,
    // a range starting at instance 7 binds nothing now.
    boundVertex = m.baseVertex;
    boundInstance = m.baseInstance;
  }
  const uint32_t mode = pipeline->Mode();
  // Moves the folded bases to those of another range. The bound values change only on success, and
  // the callers give up the draw on failure.
  auto rebind = [&](uint32_t vertex, int32_t instance) {
    if (!BindVertexData(*program, streams, streamCount, vertex, instance)) {
      KE_LOG_ERROR("Failed to bind vertex data");
      return false;
    }
    boundVertex = vertex, boundInstance = instance;
    return true;
  };
  if (!indexStream) {
    for (uint32_t r = 0; r < rangeCount; ++r) {
      const DrawRange& range = ranges[r];
      if (features & 2) {
        DrawArraysTimed(mode, range.first, range.count, range.firstInstance, range.instanceCount);
        continue;
      }
      // Without a base-instance call the instance offset sits in the pointers, so they move when
      // the range starts elsewhere, and the draw itself gets base instance 0.
      if (int32_t(range.firstInstance) != boundInstance && !rebind(0, int32_t(range.firstInstance))) return false;
      DrawArraysTimed(mode, range.first, range.count, 0, range.instanceCount);
    }
  } else {
    const GfxVertexComponentFormat f =
        indexStream->elementCount ? indexStream->elements[0].format : GfxVertexComponentFormat::Unknown;
    // An index format other than the two named here, or a stream with no element, is drawn as
    // bytes.
    const uint32_t type = f == GfxVertexComponentFormat::UInt16   ? GL_UNSIGNED_SHORT
                          : f == GfxVertexComponentFormat::UInt32 ? GL_UNSIGNED_INT
                                                                  : GL_UNSIGNED_BYTE;
    const uint64_t indexSize = std::max<uint64_t>(VertexFormatSize(f), 1);
    for (uint32_t r = 0; r < rangeCount; ++r) {
      const DrawRange& range = ranges[r];
      // Index 6 of a 16-bit stream starting at byte 128 gives 6 * 2 + 128 = 140.
      const uint64_t offset = uint64_t(range.first) * indexSize + indexStream->baseOffset;
      // The branches run from most to least GL support. What the chosen call cannot take is folded
      // into the pointers by rebind, and 0 is passed in its place.
      if (features & 4) {
        DrawElementsTimed(mode, type, offset, range.count, range.firstInstance, range.instanceCount, range.baseVertex);
      } else if (features & 1) {
        if (int32_t(range.firstInstance) != boundInstance && !rebind(0, int32_t(range.firstInstance))) return false;
        DrawElementsTimed(mode, type, offset, range.count, 0, range.instanceCount, range.baseVertex);
      } else if (features & 2) {
        if (range.baseVertex != boundVertex && !rebind(range.baseVertex, 0)) return false;
        DrawElementsTimed(mode, type, offset, range.count, range.firstInstance, range.instanceCount, 0);
      } else {
        if ((range.baseVertex != boundVertex || int32_t(range.firstInstance) != boundInstance) &&
            !rebind(range.baseVertex, int32_t(range.firstInstance)))
          return false;
        DrawElementsTimed(mode, type, offset, range.count, 0, range.instanceCount, 0);
      }
    }
  }
  mFrameStats.drawCalls += rangeCount;
  ReplayStatistics::AddRegionDraws(mFrameStats, rangeCount);
  for (uint32_t r = 0; r < rangeCount; ++r) {
    mFrameStats.verticesSubmitted += ranges[r].count;
    // An instance count of 0 means a plain draw, which counts as one instance.
    mFrameStats.instances += std::max(ranges[r].instanceCount, 1u);
  }
  // Written only after each range has been drawn. The bases stored are those now in the pointers,
  // which may come from the last range, not the first.
  if (streamCount <= 4) {
    DrawBindingMemo& memo = mDrawMemo;
    memo.pipeline = pipeline;
    memo.target = target;
    memo.indexed = indexStream != nullptr;
    memo.index = indexStream ? *indexStream : VertexStreamBinding{};
    memo.streamCount = streamCount;
    for (uint32_t s = 0; s < streamCount; ++s) memo.streams[s] = streams[s];
    memo.baseVertex = boundVertex;
    memo.baseInstance = boundInstance;
    memo.valid = true;
  }
  return true;
}

// An instance count of 0 asks for a plain draw. It must not reach the instanced call as it is,
// since GL draws nothing for zero instances.
void BackendGL::DrawArraysTimed(uint32_t mode, uint32_t first, uint32_t count, uint32_t baseInstance,
                                uint32_t instanceCount)
{
  ScopedCpuTimer timer(mFrameStats.framesInReplay ? &mFrameStats.nativeDrawMilliseconds : nullptr);
  // A base instance with no instance count still needs the base-instance call: the plain
  // call would read instance 0.
  if (instanceCount == 0 && baseInstance != 0 && gl.glDrawArraysInstancedBaseInstance) instanceCount = 1;
  if (instanceCount == 0)
    glDrawArrays(mode, GLint(first), GLsizei(count));
  else if (baseInstance != 0 && gl.glDrawArraysInstancedBaseInstance)
    gl.glDrawArraysInstancedBaseInstance(mode, GLint(first), GLsizei(count), GLsizei(instanceCount), baseInstance);
  else
    gl.glDrawArraysInstanced(mode, GLint(first), GLsizei(count), GLsizei(instanceCount));
}

// Picks the GL call that takes just the bases that are not 0; an instance count of 0 again means a
// plain draw.
void BackendGL::DrawElementsTimed(uint32_t mode, uint32_t type, uint64_t byteOffset, uint32_t count,
                                  uint32_t baseInstance, uint32_t instanceCount, uint32_t baseVertex)
{
  ScopedCpuTimer timer(mFrameStats.framesInReplay ? &mFrameStats.nativeDrawMilliseconds : nullptr);
  // With an index buffer bound, GL reads this pointer argument as a byte offset into the buffer.
  const void* offset = reinterpret_cast<const void*>(uintptr_t(byteOffset));
  // The unsigned value is read back as signed, so 0xFFFFFFFF becomes a base vertex of -1.
  const GLint vertex = GLint(baseVertex);
  // The count becomes 1 only if the very entry point that the pair of bases needs is loaded;
  // otherwise the plain path below is kept.
  if (instanceCount == 0 && baseInstance != 0 &&
      (baseVertex ? gl.glDrawElementsInstancedBaseVertexBaseInstance != nullptr
                  : gl.glDrawElementsInstancedBaseInstance != nullptr))
    instanceCount = 1;
  if (instanceCount == 0) {
    if (baseVertex)
      gl.glDrawElementsBaseVertex(mode, GLsizei(count), type, const_cast<void*>(offset), vertex);
    else
      glDrawElements(mode, GLsizei(count), type, offset);
    return;
  }
  const GLsizei instances = GLsizei(instanceCount);
  if (baseVertex && baseInstance && gl.glDrawElementsInstancedBaseVertexBaseInstance)
    gl.glDrawElementsInstancedBaseVertexBaseInstance(mode, GLsizei(count), type, offset, instances, vertex,
                                                     baseInstance);
  else if (baseVertex)
    gl.glDrawElementsInstancedBaseVertex(mode, GLsizei(count), type, offset, instances, vertex);
  else if (baseInstance && gl.glDrawElementsInstancedBaseInstance)
    gl.glDrawElementsInstancedBaseInstance(mode, GLsizei(count), type, offset, instances, baseInstance);
  else
    gl.glDrawElementsInstanced(mode, GLsizei(count), type, offset, instances);
}

}  // namespace ke::render
