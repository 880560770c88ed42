#pragma once
// Linked GL programs, one per (vertex shader, fragment shader) pair for as long as a pipeline
// holds it, with the tables the draw path reads: active attributes, constants with their
// locations, block offsets and data types, and constant blocks with their binding points.
// Tables come from GL's own reflection of the linked program; a reflection of the GLSL
// sources made before linking wins when the program reflection slot is connected and
// agrees with GL. Render owner thread only, except PendingCount.
#include "Render/Backend/Common/BackendHandleTable.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/Common/ResourceStorage.h"
#include "Render/Backend/Common/ShaderBindingPlan.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke::render {

class BackendGL;
class ShaderGL;
class ShaderProgramCacheGL;

struct ProgramKey
{
  uint64_t vertex = 0;
  uint64_t fragment = 0;
  bool operator==(const ProgramKey&) const = default;
};
uint64_t HashProgramKey(const ProgramKey& key) noexcept;
struct ProgramKeyHash
{
  size_t operator()(const ProgramKey& key) const noexcept { return size_t(HashProgramKey(key)); }
};

enum class ProgramState : uint32_t { Linking = 0, Ready = 1, Failed = 2 };

struct ProgramAttribute
{
  int32_t location = -1;
  int32_t arraySize = 1;
  VertexSemantic semantic = VertexSemantic::Unknown;
  GfxVertexComponentFormat format = GfxVertexComponentFormat::Unknown;
};

struct ProgramConstant
{
  std::string name;      // arrays without their "[0]"
  int32_t location = -1; // for a Texture constant its first texture unit
  int32_t offset = 0;    // inside its block
  int32_t matrixStride = 0;
  uint32_t glType = 0;
  bool rowMajor = false;
  int32_t arraySize = 1;
  ShaderDataType dataType = ShaderDataType::Unknown;
};

struct ProgramBlock
{
  std::string name;
  uint32_t dataSize = 0;
  uint32_t binding = 0;
  uint32_t layoutId = 0;
  uint32_t glBlockIndex = 0xFFFFFFFFu;
  std::vector<uint32_t> members; // indices into the constant table
  uint32_t updateFrequency = 3;
};

// --- source reflection: what the binding-plan compiler tells the cache of the GLSL texts
struct ProgramSourceEntry
{
  ShaderType stage = ShaderType::Unknown;
  std::string source;
  std::string name;
  bool operator==(const ProgramSourceEntry& o) const { return stage == o.stage && source == o.source; }
};

struct ProgramSourceConstant
{
  std::string name;
  ShaderDataType dataType = ShaderDataType::Unknown;
  int32_t arraySize = 1;
  uint32_t offset = 0;
  bool standalone = true;
  uint32_t textureUnit = 0;     // first unit of a standalone Texture
  uint8_t samplerDimension = 0; // 1 2D, 2 2D array, 3 3D, 4 cube, 6..8 shadow forms
  uint8_t samplerKind = 0;      // 0 float, 1 signed, 2 unsigned
};

struct ProgramSourceBlock
{
  std::string name;
  uint32_t dataSize = 0;
  uint32_t binding = 0;
  uint32_t layoutId = 0;
  uint32_t updateFrequency = 3;
  std::vector<uint32_t> members;
};

struct ShaderSourceReflection
{
  std::vector<ProgramSourceConstant> constants;
  std::vector<ProgramSourceBlock> blocks;
  std::vector<std::string> unwrittenFragmentInputs;
};

struct ProgramReflectionLimits
{
  uint32_t blockBindings = 0;
  uint32_t textureUnits = 0;
  uint32_t vertexAttributes = 16;
};

// The source reflection the cache calls for each new program; false (with an error text)
// makes the program use GL's reflection alone. Empty until the binding-plan compiler is
// connected to it.
using ProgramReflectionSlot = bool (*)(const std::vector<ProgramSourceEntry>& sources, BlockLayoutMap& layouts,
                                       const ProgramReflectionLimits& limits, ShaderSourceReflection& out,
                                       std::string& error);
void SetProgramReflectionSlot(ProgramReflectionSlot slot) noexcept;
ProgramReflectionSlot GetProgramReflectionSlot() noexcept;
// Whether programs reflect their sources at all: only a process that hosts the client
// does (on until switched off).
void SetProgramSourceReflectionWanted(bool wanted) noexcept;
bool IsProgramSourceReflectionWanted() noexcept;
// Runs the connected slot; false with an error text when none is connected.
bool ReflectShaderSources(const std::vector<ProgramSourceEntry>& sources, BlockLayoutMap& layouts,
                          const ProgramReflectionLimits& limits, ShaderSourceReflection& out, std::string& error);

// The source reflection of the binding-plan compiler (ReflectGlslProgramGL) in the cache's
// record; the backend connects it to the slot at start-up when the slot is empty.
bool ReflectWithBindingPlan(const std::vector<ProgramSourceEntry>& sources, BlockLayoutMap& layouts,
                            const ProgramReflectionLimits& limits, ShaderSourceReflection& out, std::string& error);
// Plan to record; the plan must have passed ValidateBindingPlan.
void SourceReflectionFromPlan(const ShaderBindingPlan& plan, ShaderSourceReflection& out);

// FNV-1a 64 over the entries: each stage (sign-extended) then each source byte.
uint64_t HashProgramSources(const std::vector<ProgramSourceEntry>& sources) noexcept;
// Bytes of one element of a data type; 0 for those without a size.
uint32_t ShaderDataTypeSize(ShaderDataType type) noexcept;

class ShaderProgramGL final : public ResourceStorage
{
public:
  ShaderProgramGL(BackendGL& backend, ShaderProgramCacheGL& cache, const ProgramKey& key, uint32_t glProgram,
                  const char* name);
  ~ShaderProgramGL() override;

  BackendGL& Backend() const noexcept { return mBackend; }
  const ProgramKey& Key() const noexcept { return mKey; }
  uint64_t HandleId() const noexcept { return mHandleId; }
  uint32_t GLProgram() const noexcept { return mGLProgram; }
  ProgramState State() const noexcept { return mState; }
  const std::string& Name() const noexcept { return mName; }
  const std::vector<ProgramAttribute>& Attributes() const noexcept { return mAttributes; }
  const std::vector<ProgramConstant>& Constants() const noexcept { return mConstants; }
  const std::vector<ProgramBlock>& Blocks() const noexcept { return mBlocks; }
  const std::shared_ptr<const ShaderSourceReflection>& SourceReflection() const noexcept { return mReflection; }

private:
  friend class ShaderProgramCacheGL;
  BackendGL& mBackend;
  ShaderProgramCacheGL& mCache;
  ProgramKey mKey;
  uint64_t mHandleId = 0;
  uint32_t mGLProgram;
  ProgramState mState = ProgramState::Ready;
  std::string mName;
  std::vector<ProgramAttribute> mAttributes;
  std::vector<ProgramConstant> mConstants;
  std::vector<ProgramBlock> mBlocks;
  std::shared_ptr<const ShaderSourceReflection> mReflection;
};

struct PendingProgram
{
  ResourceRef program;
  bool done = false;
};

class ShaderProgramCacheGL
{
public:
  explicit ShaderProgramCacheGL(BackendGL& backend);
  ~ShaderProgramCacheGL();
  ShaderProgramCacheGL(const ShaderProgramCacheGL&) = delete;
  ShaderProgramCacheGL& operator=(const ShaderProgramCacheGL&) = delete;

  ResourceRef Acquire(ShaderGL* vertex, ShaderGL* fragment, const char* name);
  std::unique_ptr<ShaderProgramGL> CreateShaderProgram(const ProgramKey& key, ShaderGL* vertex, ShaderGL* fragment,
                                                       const char* name);
  bool Finalize(ShaderProgramGL& program);
  bool AlignWithSourceReflection(ShaderProgramGL& program);
  void PopulateFromSourceReflection(ShaderProgramGL& program);
  ProgramState PollProgram(ShaderProgramGL& program);
  bool EnsureFinalized(ShaderProgramGL& program);
  void ServicePending();
  // Destroys every program; the backend calls it while the context is current.
  void Clear();

  uint32_t PendingCount() const noexcept { return mPendingCount.load(std::memory_order_acquire); }
  uint32_t ProgramsReflected() const noexcept { return mProgramsReflected; }
  uint32_t ReflectionCacheHits() const noexcept { return mReflectionHits; }
  size_t MapSize() const noexcept { return mMap.size(); }
  BackendHandleTable& Table() noexcept { return *mTable; }
  const BlockLayoutMap& Layouts() const noexcept { return mLayouts; }

private:
  friend class ShaderProgramGL;
  // A source reflection kept with the sources it was made from: equal hashes of different
  // sources must not share a reflection.
  struct CachedReflection
  {
    std::vector<ProgramSourceEntry> sources;
    std::shared_ptr<const ShaderSourceReflection> reflection;
  };
  void ReflectSources(ShaderProgramGL& program, ShaderGL* vertex, ShaderGL* fragment);
  void ReserveScratch(size_t n);

  std::vector<PendingProgram> mPending;
  std::atomic<uint32_t> mPendingCount{0};
  BackendGL& mBackend;
  std::shared_ptr<BackendHandleTable> mTable;
  std::unordered_map<ProgramKey, ResourceIdPair, ProgramKeyHash> mMap; // id and serial
  BlockLayoutMap mLayouts;
  std::unordered_map<uint64_t, std::vector<CachedReflection>> mReflections;
  double mReflectionSeconds = 0;
  uint32_t mProgramsReflected = 0;
  uint32_t mReflectionHits = 0;
};

}  // namespace ke::render
