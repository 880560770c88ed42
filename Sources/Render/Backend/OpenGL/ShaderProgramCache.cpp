/*
 * Links vertex and fragment shaders into GL programs, keeps one per pair of shader handle ids and
 * works out which constants, texture units and blocks each has. Acquire returns a live program
 * from the map or has a new one created: attribute locations are bound and the source text
 * reflected before the link, then Finalize reads GL's own tables and AlignWithSourceReflection
 * merges the two. Where they conflict, the GL tables stay. The map holds bare ids, so it keeps no
 * program alive; a dying program takes its own entry out.
 */
#include "Render/Backend/OpenGL/ShaderProgramCache.h"

#include "Core/Log/Log.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/Backend/OpenGL/EnumsGL.h"
#include "Render/Backend/Common/ShaderFailureReport.h"
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace ke::render {

namespace {

const GLEntryPointTable& gl = GLEntryPoints;

constexpr uint64_t kFnvBasis = 0xCBF29CE484222325ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;

std::atomic<ProgramReflectionSlot> gReflectionSlot{nullptr};

// FNV-1a over the eight bytes, lowest first by shifting, so the result does not depend on the
// machine's byte order.
uint64_t Fnv8(uint64_t v) noexcept
{
  uint64_t h = kFnvBasis;
  for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * kFnvPrime;
  return h;
}

// GL reports an array uniform with its element: "lights[0]" becomes "lights", the form in which
// the source reflection's names are matched. Only the last bracket is cut, so "a[1].b[0]" keeps
// "a[1].b".
std::string CutAtBracket(std::string name)
{
  const size_t b = name.rfind('[');
  if (b != std::string::npos) name.resize(b);
  return name;
}

// Fixed attribute locations; 9, 10 and 11 belong to no semantic.
constexpr struct
{
  const char* name;
  GLuint location;
} kAttributeLocations[] = {{"v_position0", 0}, {"v_position1", 1}, {"v_position2", 2}, {"v_normal0", 3},
                           {"v_normal1", 4},   {"v_texCoord0", 5}, {"v_color0", 6},    {"v_color1", 7},
                           {"v_data0", 8},     {"v_data1", 12},    {"v_data2", 13},    {"v_data3", 14},
                           {"v_data4", 15}};

GLint ProgramInt(GLuint program, GLenum e)
{
  GLint v = 0;
  gl.glGetProgramiv(program, e, &v);
  return v;
}

// The length GL reports includes the terminator; at least one byte is reserved so that an empty
// log still leaves GL a valid buffer. The text is then cut at the first null: a log of 10
// characters reports 11 and returns 10.
std::string ShaderLog(GLuint shader)
{
  GLint n = 0;
  gl.glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &n);
  std::string text(size_t(std::max(n, 1)), '\0');
  gl.glGetShaderInfoLog(shader, GLsizei(text.size()), nullptr, text.data());
  text.resize(strlen(text.c_str()));
  return text;
}

std::string ProgramLog(GLuint program)
{
  GLint n = ProgramInt(program, GL_INFO_LOG_LENGTH);
  std::string text(size_t(std::max(n, 1)), '\0');
  gl.glGetProgramInfoLog(program, GLsizei(text.size()), nullptr, text.data());
  text.resize(strlen(text.c_str()));
  return text;
}

// The table's row is the dimension and its column the kind: 3 and 1 give GL_INT_SAMPLER_3D. Shadow
// samplers have one type whatever the kind, and 0 stands for a combination without a type.
uint32_t SamplerGLType(uint8_t dimension, uint8_t kind)
{
  static constexpr uint32_t kTable[5][3] = {
      {0, 0, 0},
      {GL_SAMPLER_2D, GL_INT_SAMPLER_2D, GL_UNSIGNED_INT_SAMPLER_2D},
      {GL_SAMPLER_2D_ARRAY, GL_INT_SAMPLER_2D_ARRAY, GL_UNSIGNED_INT_SAMPLER_2D_ARRAY},
      {GL_SAMPLER_3D, GL_INT_SAMPLER_3D, GL_UNSIGNED_INT_SAMPLER_3D},
      {GL_SAMPLER_CUBE, GL_INT_SAMPLER_CUBE, GL_UNSIGNED_INT_SAMPLER_CUBE},
  };
  if (kind > 2) return 0;
  if (dimension >= 1 && dimension <= 4) return kTable[dimension][kind];
  if (dimension == 6) return GL_SAMPLER_2D_SHADOW;
  if (dimension == 7) return GL_SAMPLER_2D_ARRAY_SHADOW;
  if (dimension == 8) return GL_SAMPLER_CUBE_SHADOW;
  return 0;
}

bool IsFloatMatrix(ShaderDataType t) { return uint32_t(t) >= 17 && uint32_t(t) <= 25; }

}  // namespace

namespace {
std::atomic<bool> gSourceReflectionWanted{true};
} // namespace

void SetProgramSourceReflectionWanted(bool wanted) noexcept { gSourceReflectionWanted.store(wanted); }
bool IsProgramSourceReflectionWanted() noexcept { return gSourceReflectionWanted.load(); }

void SetProgramReflectionSlot(ProgramReflectionSlot slot) noexcept { gReflectionSlot.store(slot); }
ProgramReflectionSlot GetProgramReflectionSlot() noexcept { return gReflectionSlot.load(); }

bool ReflectShaderSources(const std::vector<ProgramSourceEntry>& sources, BlockLayoutMap& layouts,
                          const ProgramReflectionLimits& limits, ShaderSourceReflection& out, std::string& error)
{
  const ProgramReflectionSlot slot = GetProgramReflectionSlot();
  if (!slot) {
    error = "no source reflection is connected";
    return false;
  }
  return slot(sources, layouts, limits, out, error);
}

void SourceReflectionFromPlan(const ShaderBindingPlan& plan, ShaderSourceReflection& out)
{
  out.constants.clear();
  out.constants.reserve(plan.constants.size());
  for (const ShaderConstant& c : plan.constants) {
    ProgramSourceConstant s;
    s.name = c.name;
    s.dataType = ShaderDataType(c.type);
    s.arraySize = c.count;
    s.offset = c.offset;
    s.standalone = c.standalone != 0;
    s.textureUnit = c.textureUnit;
    s.samplerDimension = c.shape;
    s.samplerKind = c.sampleKind;
    out.constants.push_back(std::move(s));
  }
  out.blocks.clear();
  out.blocks.reserve(plan.blocks.size());
  for (const ShaderConstantBlock& b : plan.blocks)
    out.blocks.push_back({b.name, b.size, b.binding, b.layoutId, b.updateFrequency, b.members});
  out.unwrittenFragmentInputs = plan.unwrittenFragmentInputs;
}

// Reflects through a binding plan made from the GLSL text. `out` is written only on success, so a
// failure leaves it as it was. The stages point into `sources` without copying, so the caller's
// list must stay unchanged during the call.
bool ReflectWithBindingPlan(const std::vector<ProgramSourceEntry>& sources, BlockLayoutMap& layouts,
                            const ProgramReflectionLimits& limits, ShaderSourceReflection& out, std::string& error)
{
  std::vector<GlslStageSource> stages;
  stages.reserve(sources.size());
  for (const ProgramSourceEntry& e : sources) {
    if (e.source.size() > UINT32_MAX) {
      error = "shader text too long";
      return false;
    }
    stages.push_back({e.stage, e.source.data(), uint32_t(e.source.size()), e.name.c_str()});
  }
  const ShaderBindingLimits planLimits{limits.blockBindings, limits.textureUnits, limits.vertexAttributes};
  ShaderBindingPlan plan;
  if (!ReflectGlslProgramGL(stages, layouts, planLimits, plan, error)) return false;
  SourceReflectionFromPlan(plan, out);
  return true;
}

uint64_t HashProgramKey(const ProgramKey& key) noexcept
{
  uint64_t hash = 0;
  for (uint64_t id : {key.vertex, key.fragment}) hash = (hash >> 2) + 0x9E3779B9ull + Fnv8(id) + (hash << 6);
  return hash;
}

// Covers stages and texts but not names. Different sources can share a hash, so ReflectSources
// compares the whole list before it takes a cached result.
uint64_t HashProgramSources(const std::vector<ProgramSourceEntry>& sources) noexcept
{
  uint64_t h = kFnvBasis;
  for (const ProgramSourceEntry& e : sources) {
    h = (h ^ uint64_t(int64_t(int32_t(e.stage)))) * kFnvPrime;
    for (unsigned char c : e.source) h = (h ^ c) * kFnvPrime;
  }
  return h;
}

uint32_t ShaderDataTypeSize(ShaderDataType type) noexcept
{
  static constexpr uint32_t kSizes[43] = {0,  1,  2,  3,  4,  4,  8,  12, 16, 4,  8,  12, 16, 4,  8,
                                          12, 16, 16, 24, 32, 24, 36, 48, 32, 48, 64, 8,  16, 24, 32,
                                          32, 48, 64, 48, 72, 96, 64, 96, 128, 8, 32, 16, 0};
  const uint32_t v = uint32_t(type);
  return v < 43 ? kSizes[v] : 0;
}

// ---------------------------------------------------------------------------------------

ShaderProgramGL::ShaderProgramGL(BackendGL& backend, ShaderProgramCacheGL& cache, const ProgramKey& key,
                                 uint32_t glProgram, const char* name)
    : mBackend(backend), mCache(cache), mKey(key), mGLProgram(glProgram), mName(name ? name : "")
{
}

ShaderProgramGL::~ShaderProgramGL()
{
  auto it = mCache.mMap.find(mKey);
  // The key may by now lead to a newer program, made while this one was dying, so the entry goes
  // only if the id is still this program's. An id of 0 means it never entered the table.
  if (it != mCache.mMap.end() && mHandleId != 0 && it->second.id == mHandleId) mCache.mMap.erase(it);
  if (mGLProgram) {
    // Forgotten before the delete, because GL may give the same name to the next program.
    mBackend.StateCache().ForgetProgram(mGLProgram);
    gl.glDeleteProgram(mGLProgram);
  }
}

ShaderProgramCacheGL::ShaderProgramCacheGL(BackendGL& backend) : mBackend(backend), mTable(BackendHandleTable::Create())
{
}

// Clearing here, while the members still exist, matters: each dying program looks itself up in
// mMap.
ShaderProgramCacheGL::~ShaderProgramCacheGL() { Clear(); }

void ShaderProgramCacheGL::Clear()
{
  mPending.clear();
  mTable->Clear();
  mPendingCount.store(0);
}

void ShaderProgramCacheGL::ReserveScratch(size_t n) { mBackend.ReserveConstantScratch(n); }

// Returns the one program for the pair, or an empty reference when a shader is missing, of the
// wrong stage or of another backend, or when linking fails. Failures are not remembered: the next
// call for the same pair tries again.
ResourceRef ShaderProgramCacheGL::Acquire(ShaderGL* vertex, ShaderGL* fragment, const char* name)
{
  auto usable = [&](ShaderGL* s, ShaderType stage) {
    return s && &s->Backend() == &mBackend && ResourceHandle::IsIdValid(s->Registration().handleId) &&
           s->Stage() == stage;
  };
  if (!usable(vertex, ShaderType::Vertex) || !usable(fragment, ShaderType::Fragment)) return {};
  mTable->ProcessPendingReleases();
  const ProgramKey key{vertex->Registration().handleId, fragment->Registration().handleId};
  if (auto it = mMap.find(key); it != mMap.end()) {
    // AcquireHandle raises the count under the table's lock and refuses a dying entry.
    ResourceHandle handle = mTable->AcquireHandle(it->second);
    // When the entry is dying or gone, control falls through to a fresh link, whose id overwrites
    // the old one in the map.
    if (ResourceStorage* storage = handle.IsValid() ? mTable->StorageById(it->second) : nullptr)
      return ResourceRef(std::move(handle), storage);
  }
  std::unique_ptr<ShaderProgramGL> created = CreateShaderProgram(key, vertex, fragment, name);
  if (!created) return {};
  ShaderProgramGL* raw = created.get();
  ResourceHandle handle = mTable->Insert(std::move(created));
  if (!handle.IsValid()) return {};
  raw->mHandleId = handle.GetId();
  mMap[key] = ResourceIdPair{handle.GetId(), handle.GetSerial()};
  ResourceRef ref(std::move(handle), raw);
  if (raw->mState == ProgramState::Linking) {
    mPending.push_back({ref, false});
    mPendingCount.fetch_add(1);
  }
  return ref;
}

// Gives the program a source reflection, from the cache or newly made, or none at all, in which
// case Finalize's GL tables stand alone. A failed reflection is not cached and is tried again for
// the next program with the same sources.
void ShaderProgramCacheGL::ReflectSources(ShaderProgramGL& program, ShaderGL* vertex, ShaderGL* fragment)
{
  // Outside a client process, or without a connected reflection, every program takes GL's
  // tables, silently.
  if (!IsProgramSourceReflectionWanted() || !GetProgramReflectionSlot()) return;
  std::vector<ProgramSourceEntry> sources;
  for (ShaderGL* s : {vertex, fragment})
    if (s) sources.push_back({s->Stage(), s->Source(), s->Name()});
  const uint64_t hash = HashProgramSources(sources);
  if (auto it = mReflections.find(hash); it != mReflections.end()) {
    for (const CachedReflection& c : it->second) {
      if (c.sources == sources) {
        program.mReflection = c.reflection;
        ++mReflectionHits;
        return;
      }
    }
  }
  ProgramReflectionLimits limits;
  // The last binding point is held back for blocks that GL keeps but the source reflection finds
  // dead: with 36 points the reflection may use 0 to 34, and 35 goes to the zero buffer. The clamp
  // stops a count of 0 from wrapping to a huge unsigned value.
  limits.blockBindings = uint32_t(std::max(mBackend.MaxUniformBufferBindings() - 1, 0));
  limits.textureUnits = uint32_t(std::max(mBackend.MaxTextureUnits(), 0));
  // 16 is what GL 3.3 guarantees at least, and covers the highest fixed location, 15.
  limits.vertexAttributes = mBackend.MaxVertexAttribs() > 0 ? uint32_t(mBackend.MaxVertexAttribs()) : 16u;
  auto reflection = std::make_shared<ShaderSourceReflection>();
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = ReflectShaderSources(sources, mLayouts, limits, *reflection, error);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  mReflectionSeconds += seconds;
  ++mProgramsReflected;
  if (!ok) {
    KE_LOG_WARN("Shader program {}: source reflection failed, using the GL program's: {}", program.mName, error);
  } else {
    if (!reflection->unwrittenFragmentInputs.empty()) {
      std::string joined;
      for (const std::string& n : reflection->unwrittenFragmentInputs) joined += (joined.empty() ? "" : ", ") + n;
      KE_LOG_WARN("Shader program {}: no vertex output writes the fragment input(s) {}; GL may link it and draw with "
                  "undefined values. Is one of its shaders an outdated copy (the world's Plexa/Shaders)?",
                  program.mName, joined);
    }
    mReflections[hash].push_back({std::move(sources), reflection});
    program.mReflection = reflection;
  }
  if (mBackend.Options().debugOutputLevel > 0 || mBackend.FrameReplayRequested()) {
    KE_LOG_INFO("Shader program {}: source reflection took {:.2f} ms ({} programs, {:.1f} ms in all, {} cache hits)",
                program.mName, seconds * 1000.0, mProgramsReflected, mReflectionSeconds * 1000.0, mReflectionHits);
  } else if (mProgramsReflected == 1 || mProgramsReflected == 8 || mProgramsReflected == 32) {
    KE_LOG_INFO("Shader source reflection: {} programs in {:.1f} ms so far ({} cache hits)", mProgramsReflected,
                mReflectionSeconds * 1000.0, mReflectionHits);
  }
}

// Returns null when GL gives no program or Finalize fails. In the second case the unique_ptr
// deletes the GL program, and as no handle id was set the destructor leaves the map alone.
std::unique_ptr<ShaderProgramGL> ShaderProgramCacheGL::CreateShaderProgram(const ProgramKey& key, ShaderGL* vertex,
                                                                          ShaderGL* fragment, const char* name)
{
  const GLuint glProgram = gl.glCreateProgram();
  if (!glProgram) {
    KE_LOG_ERROR("glCreateProgram failed");
    return nullptr;
  }
  mBackend.SetObjectLabel(GLObjectLabelKind::Program, glProgram, name);
  for (ShaderGL* s : {vertex, fragment})
    if (s) gl.glAttachShader(glProgram, s->GLName());
  // Locations bound here take effect only at the next link, so this must precede glLinkProgram;
  // names the shader does not use are ignored.
  for (const auto& a : kAttributeLocations) gl.glBindAttribLocation(glProgram, a.location, a.name);
  auto program = std::make_unique<ShaderProgramGL>(mBackend, *this, key, glProgram, name);
  ReflectSources(*program, vertex, fragment);
  gl.glLinkProgram(glProgram);
  program->mState = ProgramState::Ready;
  if (program->mReflection) PopulateFromSourceReflection(*program);
  // The parallel-link switch stays off: every program is finalised here.
  if (!Finalize(*program)) return nullptr;
  return program;
}

// Fills constants and blocks from the source alone. They last until Finalize succeeds and replaces
// both tables.
void ShaderProgramCacheGL::PopulateFromSourceReflection(ShaderProgramGL& program)
{
  const ShaderSourceReflection& r = *program.mReflection;
  program.mConstants.clear();
  for (const ProgramSourceConstant& s : r.constants) {
    ProgramConstant c;
    c.name = s.name;
    const bool texture = s.dataType == ShaderDataType(40);
    c.location = texture && s.standalone ? int32_t(s.textureUnit) : -1;
    c.offset = int32_t(s.offset);
    // std140 pads each column of a float matrix to 16 bytes.
    c.matrixStride = IsFloatMatrix(s.dataType) ? 16 : 0;
    c.arraySize = s.arraySize;
    c.dataType = s.dataType;
    c.glType = texture ? SamplerGLType(s.samplerDimension, s.samplerKind) : 0;
    program.mConstants.push_back(std::move(c));
  }
  program.mBlocks.clear();
  for (const ProgramSourceBlock& s : r.blocks) {
    ProgramBlock b;
    b.name = s.name, b.dataSize = s.dataSize, b.binding = s.binding, b.layoutId = s.layoutId;
    b.updateFrequency = s.updateFrequency, b.members = s.members;
    ReserveScratch(s.dataSize);
    program.mBlocks.push_back(std::move(b));
  }
}

// Reads the linked program's attributes, constants and blocks from GL. Constants and blocks are
// stored only at the end, so a failure leaves the earlier ones in place; callers then drop the
// program or mark it failed.
bool ShaderProgramCacheGL::Finalize(ShaderProgramGL& program)
{
  const GLuint p = program.mGLProgram;
  // Asking for the link status waits for a link still running in the driver.
  if (ProgramInt(p, GL_LINK_STATUS) != GL_TRUE) {
    GLuint shaders[8] = {};
    GLsizei count = 0;
    gl.glGetAttachedShaders(p, 8, &count, shaders);
    for (GLsizei i = 0; i < count; ++i) {
      GLint compiled = 0, type = 0;
      gl.glGetShaderiv(shaders[i], GL_COMPILE_STATUS, &compiled);
      if (compiled) continue;
      gl.glGetShaderiv(shaders[i], GL_SHADER_TYPE, &type);
      const char* stage = type == GL_VERTEX_SHADER ? "Vertex" : type == GL_FRAGMENT_SHADER ? "Fragment" : "Shader";
      const std::string log = ShaderLog(shaders[i]);
      KE_LOG_ERROR("Failed to compile {} shader {}: '{}'", stage, program.mName, log);
      ReportShaderFailure(program.mName.c_str(), stage, log.c_str());
    }
    const std::string log = ProgramLog(p);
    KE_LOG_ERROR("link: {}", log);
    ReportShaderFailure(program.mName.c_str(), "Link", log.c_str());
    return false;
  }
  // One buffer serves all three kinds of name, so it takes the longest; the floor of 1 covers a
  // program that has none.
  const GLint nameLength = std::max({ProgramInt(p, GL_ACTIVE_UNIFORM_MAX_LENGTH),
                                     ProgramInt(p, GL_ACTIVE_UNIFORM_BLOCK_MAX_NAME_LENGTH),
                                     ProgramInt(p, GL_ACTIVE_ATTRIBUTE_MAX_LENGTH), GLint(1)});
  mBackend.EnsureScratchBytes(size_t(nameLength) + 1);
  auto* nameBuffer = reinterpret_cast<char*>(mBackend.ScratchBytes().data());
  const GLsizei bufferSize = GLsizei(nameLength) + 1;
  // glUniform1i writes to the program in use, so this one must be current before any texture unit
  // is set, here or in AlignWithSourceReflection.
  mBackend.StateCache().UseProgram(p);

  // Attributes.
  program.mAttributes.clear();
  const GLint attributes = ProgramInt(p, GL_ACTIVE_ATTRIBUTES);
  for (GLint i = 0; i < attributes; ++i) {
    GLint size = 0;
    GLenum type = 0;
    nameBuffer[0] = 0;
    gl.glGetActiveAttrib(p, GLuint(i), bufferSize, nullptr, &size, &type, nameBuffer);
    const GLint location = gl.glGetAttribLocation(p, nameBuffer);
    if (strncmp(nameBuffer, "gl_", 3) == 0 || location < 0) continue;
    program.mAttributes.push_back(
        {location, size, VertexSemanticFromName(nameBuffer), GLAttribTypeToVertexFormat(type)});
  }

  // Constants, with texture units given in order.
  std::vector<ProgramConstant> constants(size_t(std::max(ProgramInt(p, GL_ACTIVE_UNIFORMS), 0)));
  const int32_t maxUnits = mBackend.MaxTextureUnits();
  int32_t nextUnit = 0;
  // The index is GL's uniform index, which the block members below refer to, so no entry may be
  // skipped.
  for (size_t i = 0; i < constants.size(); ++i) {
    GLint size = 0;
    GLenum type = 0;
    nameBuffer[0] = 0;
    gl.glGetActiveUniform(p, GLuint(i), bufferSize, nullptr, &size, &type, nameBuffer);
    const ShaderDataType dataType = GLUniformTypeToShaderDataType(type);
    if (dataType == ShaderDataType::Unknown) {
      KE_LOG_ERROR("Unknown shader resource type !");
      return false;
    }
    const GLint location = gl.glGetUniformLocation(p, nameBuffer);
    if (location < 0 && mBackend.Options().debugOutputLevel >= 4) KE_LOG_WARN("unused uniform {}", nameBuffer);
    ProgramConstant& c = constants[i];
    c.name = CutAtBracket(nameBuffer);
    c.location = location;
    c.glType = type;
    c.arraySize = size;
    c.dataType = dataType;
    // Each array element takes the next unit, and location then holds the first unit instead of
    // the GL location. An array of 3 met with nextUnit at 2 gets units 2, 3 and 4, its location
    // becomes 2, and the next sampler starts at 5.
    if (dataType == ShaderDataType(40) && location >= 0) {
      const int32_t first = nextUnit;
      for (GLint e = 0; e < size; ++e) {
        if (nextUnit >= maxUnits) {
          KE_LOG_ERROR("Maximum number of texture binding points exceeded");
          return false;
        }
        gl.glUniform1i(location + e, nextUnit++);
      }
      c.location = first;
    }
    const size_t bytes = size_t(std::max(size, 1)) * ShaderDataTypeSize(dataType);
    // Type 1 has size 1 in the table but takes 4 bytes an element here: an array of 3 reserves 12,
    // not 3.
    ReserveScratch(dataType == ShaderDataType(1) ? size_t(std::max(size, 1)) * 4 : bytes);
  }

  // Blocks, bound to their own index.
  std::vector<ProgramBlock> blocks(size_t(std::max(ProgramInt(p, GL_ACTIVE_UNIFORM_BLOCKS), 0)));
  for (size_t b = 0; b < blocks.size(); ++b) {
    nameBuffer[0] = 0;
    gl.glGetActiveUniformBlockName(p, GLuint(b), bufferSize, nullptr, nameBuffer);
    ProgramBlock& block = blocks[b];
    block.name = nameBuffer;
    block.glBlockIndex = gl.glGetUniformBlockIndex(p, nameBuffer);
    GLint dataSize = 0, memberCount = 0;
    gl.glGetActiveUniformBlockiv(p, GLuint(b), GL_UNIFORM_BLOCK_DATA_SIZE, &dataSize);
    gl.glGetActiveUniformBlockiv(p, GLuint(b), GL_UNIFORM_BLOCK_ACTIVE_UNIFORMS, &memberCount);
    std::vector<GLint> members(size_t(std::max(memberCount, 0)));
    if (!members.empty())
      gl.glGetActiveUniformBlockiv(p, GLuint(b), GL_UNIFORM_BLOCK_ACTIVE_UNIFORM_INDICES, members.data());
    std::vector<BlockLayoutMember> layout;
    for (GLint m : members) {
      if (m < 0 || size_t(m) >= constants.size()) continue;
      const GLuint index = GLuint(m);
      GLint offset = 0, stride = 0, rowMajor = 0;
      gl.glGetActiveUniformsiv(p, 1, &index, GL_UNIFORM_OFFSET, &offset);
      gl.glGetActiveUniformsiv(p, 1, &index, GL_UNIFORM_MATRIX_STRIDE, &stride);
      gl.glGetActiveUniformsiv(p, 1, &index, GL_UNIFORM_IS_ROW_MAJOR, &rowMajor);
      ProgramConstant& c = constants[size_t(m)];
      c.offset = offset, c.matrixStride = stride, c.rowMajor = rowMajor != 0;
      block.members.push_back(uint32_t(m));
      layout.push_back({uint32_t(offset), int32_t(c.arraySize), uint32_t(c.dataType)});
    }
    block.dataSize = uint32_t(std::max(dataSize, 0));
    block.updateFrequency = ConstantUpdateFrequencyFromName(block.name);
    const std::string key = MakeBlockLayoutKey(block.name, block.dataSize, std::move(layout));
    // A new layout takes the count before insertion as its id, so the first is 0 and the next 1;
    // an equal key gets the id it already has, also across programs. This holds only while nothing
    // is erased from mLayouts.
    auto [it, added] = mLayouts.emplace(key, uint32_t(mLayouts.size()));
    if (added) ReserveScratch(block.dataSize);
    block.layoutId = it->second;
    if (int64_t(b) >= int64_t(mBackend.MaxUniformBufferBindings())) {
      KE_LOG_ERROR("Shader program {} uses more uniform blocks than the device has binding points.", program.mName);
      return false;
    }
    block.binding = uint32_t(b);
    gl.glUniformBlockBinding(p, block.glBlockIndex, GLuint(b));
  }
  program.mConstants = std::move(constants);
  program.mBlocks = std::move(blocks);
  // Has to come after the two moves, because the merge reads the GL tables from the program; when
  // it fails they stay and only the reflection is dropped.
  if (program.mReflection && !AlignWithSourceReflection(program)) program.mReflection.reset();
  return true;
}

// Builds merged lists and stores them only when all checks pass, so false leaves the program's
// tables as Finalize filled them. Source constants come first in their own order and keep their
// indices; standalone uniforms known to GL alone follow.
bool ShaderProgramCacheGL::AlignWithSourceReflection(ShaderProgramGL& program)
{
  const ShaderSourceReflection& r = *program.mReflection;
  const GLuint p = program.mGLProgram;
  const int32_t maxUnits = std::max(mBackend.MaxTextureUnits(), 0);
  const int32_t maxBindings = mBackend.MaxUniformBufferBindings();
  std::vector<ProgramConstant> constants;
  std::vector<bool> matched(program.mConstants.size(), false);
  std::vector<bool> inBlock(program.mConstants.size(), false);
  for (const ProgramBlock& b : program.mBlocks)
    for (uint32_t m : b.members)
      if (m < inBlock.size()) inBlock[m] = true;
  for (const ProgramSourceConstant& s : r.constants) {
    size_t g = 0;
    while (g < program.mConstants.size() && program.mConstants[g].name != s.name) ++g;
    // GL does not list this constant, for instance because nothing uses it. It keeps its place
    // with location -1, so that the indices of those after it do not shift.
    if (g == program.mConstants.size()) {
      ProgramConstant c;
      c.name = s.name, c.location = -1, c.offset = int32_t(s.offset), c.arraySize = s.arraySize;
      c.dataType = s.dataType;
      constants.push_back(std::move(c));
      continue;
    }
    matched[g] = true;
    const ProgramConstant& gc = program.mConstants[g];
    const bool glStandalone = !inBlock[g];
    // Type and array size must agree for every constant both sides list, the offset only for one
    // in a source block, and GL must then have it in a block too.
    if (gc.dataType != s.dataType || gc.arraySize != s.arraySize ||
        (!s.standalone && (gc.offset != int32_t(s.offset) || glStandalone))) {
      KE_LOG_ERROR("Shader program {}: GL reflects '{}' as type {} array {} offset {}{}, the source reflection as "
                   "type {} array {} offset {}{}; using the GL reflection",
                   program.mName, s.name, uint32_t(gc.dataType), gc.arraySize, gc.offset,
                   glStandalone ? " (standalone)" : "", uint32_t(s.dataType), s.arraySize, s.offset,
                   s.standalone ? " (standalone)" : "");
      return false;
    }
    ProgramConstant c = gc;
    if (s.standalone && s.dataType == ShaderDataType(40) && gc.location >= 0) {
      const int64_t last = int64_t(s.textureUnit) + s.arraySize - 1;
      // Checks the whole array: with 16 units, an array of 3 at unit 14 would need 14 to 16, and
      // 14 + 3 is above 16.
      if (int64_t(s.textureUnit) + s.arraySize > maxUnits) {
        KE_LOG_ERROR("Shader program {}: sampler '{}' needs texture units {}-{}, beyond the device's {}",
                     program.mName, s.name, s.textureUnit, last, maxUnits);
        return false;
      }
      // Finalize put a texture unit in the table's location, so the GL location has to be asked
      // for again, by the first element's name for an array.
      const GLint location = gl.glGetUniformLocation(p, (s.name + (s.arraySize > 1 ? "[0]" : "")).c_str());
      for (int32_t e = 0; e < s.arraySize && location >= 0; ++e)
        gl.glUniform1i(location + e, GLint(s.textureUnit) + e);
      c.location = int32_t(s.textureUnit);
    }
    constants.push_back(std::move(c));
  }
  for (size_t g = 0; g < program.mConstants.size(); ++g) {
    // A block member the source does not list is left out; only standalone uniforms are carried
    // over.
    if (matched[g] || inBlock[g]) continue;
    constants.push_back(program.mConstants[g]);
    if (mBackend.Options().debugOutputLevel > 0)
      KE_LOG_WARN("Shader program {}: GL reflects uniform '{}' that the source reflection does not", program.mName,
                  program.mConstants[g].name);
  }
  std::vector<ProgramBlock> blocks;
  std::vector<bool> blockMatched(program.mBlocks.size(), false);
  for (const ProgramSourceBlock& s : r.blocks) {
    ProgramBlock b;
    b.name = s.name, b.dataSize = s.dataSize, b.binding = s.binding, b.layoutId = s.layoutId;
    b.updateFrequency = s.updateFrequency, b.members = s.members;
    for (size_t g = 0; g < program.mBlocks.size(); ++g) {
      if (program.mBlocks[g].name != s.name) continue;
      blockMatched[g] = true;
      // GL may report fewer bytes, but more would make it read past a buffer sized by the source
      // reflection.
      if (program.mBlocks[g].dataSize > s.dataSize) {
        KE_LOG_ERROR("Shader program {}: GL reflects block '{}' with {} bytes, the source reflection with {}; using "
                     "the GL reflection",
                     program.mName, s.name, program.mBlocks[g].dataSize, s.dataSize);
        return false;
      }
      b.glBlockIndex = program.mBlocks[g].glBlockIndex;
      break;
    }
    if (int64_t(s.binding) >= int64_t(maxBindings)) {
      KE_LOG_ERROR("Shader program {}: block '{}' at slot {} exceeds the device's {} binding points", program.mName,
                   s.name, s.binding, maxBindings);
      return false;
    }
    // The value is GL_INVALID_INDEX: GL has no such block, so there is nothing to bind, yet the
    // block stays in the table.
    if (b.glBlockIndex != 0xFFFFFFFFu) gl.glUniformBlockBinding(p, b.glBlockIndex, b.binding);
    ReserveScratch(s.dataSize);
    blocks.push_back(std::move(b));
  }
  for (size_t g = 0; g < program.mBlocks.size(); ++g) {
    if (blockMatched[g]) continue;
    const ProgramBlock& dead = program.mBlocks[g];
    // An active block without a large enough buffer behind it gives undefined draws, so the
    // fallback buffer must reach its size.
    if (!mBackend.EnsureFallbackUniformBuffer(dead.dataSize)) {
      KE_LOG_ERROR("Shader program {}: no binding point for the dead block '{}' ({} bytes)", program.mName, dead.name,
                   dead.dataSize);
      return false;
    }
    if (mBackend.Options().debugOutputLevel > 0)
      KE_LOG_WARN("Shader program {}: GL keeps block '{}' active, the source reflection found it dead; bound to the "
                  "zero buffer",
                  program.mName, dead.name);
    // This is the point ReflectSources withheld from the source reflection's limits, so that no
    // source block is planned there.
    gl.glUniformBlockBinding(p, dead.glBlockIndex, GLuint(maxBindings - 1));
  }
  program.mConstants = std::move(constants);
  program.mBlocks = std::move(blocks);
  return true;
}

// Asks whether the driver is done and finalises only then, so it does not wait. The state leaves
// Linking in the same step, which keeps the pending count from being lowered twice.
ProgramState ShaderProgramCacheGL::PollProgram(ShaderProgramGL& program)
{
  if (program.mState != ProgramState::Linking) return program.mState;
  if (ProgramInt(program.mGLProgram, 0x91B1 /* GL_COMPLETION_STATUS_KHR */) == 1) {
    program.mState = Finalize(program) ? ProgramState::Ready : ProgramState::Failed;
    mPendingCount.fetch_sub(1);
  }
  return program.mState;
}

// Finalises without asking first, so it waits for the driver if the link is still running; true
// only for a usable program.
bool ShaderProgramCacheGL::EnsureFinalized(ShaderProgramGL& program)
{
  if (program.mState != ProgramState::Linking) return program.mState == ProgramState::Ready;
  program.mState = Finalize(program) ? ProgramState::Ready : ProgramState::Failed;
  mPendingCount.fetch_sub(1);
  return program.mState == ProgramState::Ready;
}

void ShaderProgramCacheGL::ServicePending()
{
  // Entries marked done go at the start of the next call, which keeps the loop below from erasing
  // while it iterates; their references last that much longer.
  mPending.erase(std::remove_if(mPending.begin(), mPending.end(), [](const PendingProgram& p) { return p.done; }),
                 mPending.end());
  for (PendingProgram& entry : mPending) {
    auto* program = static_cast<ShaderProgramGL*>(entry.program.GetStorage());
    // EnsureFinalized may have settled the program meanwhile and has then lowered the count
    // already, so only the entry is marked.
    if (!program || program->mState != ProgramState::Linking) {
      entry.done = true;
      continue;
    }
    if (PollProgram(*program) != ProgramState::Linking) entry.done = true;
  }
}

}  // namespace ke::render
