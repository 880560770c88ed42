// Draw capture: one draw call of the front end becomes a self-contained RecordedDraw in
// the frame being recorded. Resources become frame asset references, every shader
// constant the pipeline reads is evaluated now and stored as bytes (plain payload, or a
// snapshot of a whole constant block shared by identical blocks of the frame). A draw that
// cannot be captured whole is dropped, the asset table rolled back to where it was, the
// reason logged once and the rest of the frame kept.
//
// The front end's pipeline layouts and constant provider reach capture through the
// records and the provider interface below; the front end fills and implements them.
#pragma once

#include "Render/Backend/Common/FrameRecorder.h"
#include "Render/Backend/Common/RecordedDraw.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace ke::render {

// Update frequencies of a constant block; the last two are per-object.
inline constexpr uint32_t kConstantUpdateOnce = 0;
inline constexpr uint32_t kConstantUpdateFrame = 1;
inline constexpr uint32_t kConstantUpdateObjectFrame = 2;
inline constexpr uint32_t kConstantUpdateObjectDraw = 3;

inline constexpr uint32_t kShaderDataTypeTexture = 40;
inline constexpr uint32_t kTextureConstantBytes = 32; // texture reference, then sampler reference
inline constexpr uint32_t kMaxDrawTextures = 64;
inline constexpr uint32_t kMaxRangeBlocks = 8;
inline constexpr uint32_t kMaxRangeTextures = 8;

// Byte size of one element of a shader data type as the front end's provider writes it
// (bools one byte per component); 0 for types capture cannot store.
uint32_t ConstantTypeSize(uint32_t shaderDataType) noexcept;

// The calling thread's procedural-bake flag: the sky pass sets it around its bake and
// capture copies it into every draw.
uint8_t GetProceduralBakeFlag() noexcept;
void SetProceduralBakeFlag(uint8_t flag) noexcept;

// A pipeline's constants and constant blocks, as the effects layer matched them.
struct PipelineConstant
{
  std::string name;
  uint32_t type = 0; // ShaderDataType value
  int32_t arrayCount = 1;
  uint32_t offset = 0;   // bytes, inside its block
  uint32_t baseSlot = 0; // first binding slot of a texture constant
  uint8_t used = 1;
};

struct PipelineConstantBlock
{
  std::string name;
  uint32_t size = 0;
  uint32_t bindingSlot = 0;
  uint32_t blockId = 0;
  uint32_t updateFrequency = kConstantUpdateOnce;
  std::vector<int32_t> constantIndices;
};

struct PipelineLayout
{
  uint8_t flags = 0; // bit 3: counted as a colour draw
  uint64_t pipelineWord = 0; // the pipeline description's flags word the layout was built for
  std::vector<PipelineConstant> constants;
  std::vector<PipelineConstantBlock> blocks;
};

class ShaderConstantSource;

// Answers one constant; called with the plan entry's context.
using ConstantHandler = bool (*)(ShaderConstantSource& provider, void* context, const PipelineConstant& constant,
                                 uint32_t type, int32_t count, uint8_t& implicitState, void* destination);

struct ConstantBindingPlanEntry
{
  ConstantHandler handler = nullptr;
  void* context = nullptr;
  uint8_t valid = 0;
};

// The provider's resolved handlers for one layout, one entry per pipeline constant.
struct ConstantBindingPlan
{
  std::shared_ptr<const PipelineLayout> layout;
  std::vector<ConstantBindingPlanEntry> entries;
};

// What capture asks of the front end's shader constant provider.
class ShaderConstantSource
{
public:
  virtual ~ShaderConstantSource() = default;
  virtual bool GetShaderConstant(const PipelineConstant& constant, uint32_t type, int32_t count,
                                 uint8_t& implicitState, void* destination) = 0;
  // `reused` says the allocation may already hold earlier content.
  virtual bool AllocateConstantBlock(uint32_t blockId, uint32_t size, uint32_t updateFrequency, bool& reused,
                                     ResourceIdPair& buffer, uint32_t& offset) = 0;
  // Leaves `plan` empty when the provider offers none.
  virtual void GetBindingPlan(std::shared_ptr<const ConstantBindingPlan>& plan,
                              const std::shared_ptr<const PipelineLayout>& layout, bool& builtNow) = 0;
  virtual bool GetBlockKey(uint32_t blockId, uint32_t updateFrequency, uint64_t& key, uint32_t& keyDetail) = 0;
  virtual bool IsPerObjectConstant(const PipelineConstant& constant) = 0;
};

// Values the caller already holds, matched to pipeline constants by name.
struct DirectConstantValue
{
  const void* data = nullptr;
  uint32_t size = 0;
};

struct DirectConstantValues
{
  const std::string* names = nullptr;
  const DirectConstantValue* values = nullptr;
  uint32_t count = 0;
  uint8_t verify = 0;
};

// For one layout and one name list: the direct value index of each constant, -1 for none.
struct DirectValueMap
{
  std::shared_ptr<const PipelineLayout> layout;
  const std::string* names = nullptr;
  std::vector<int16_t> indices;

  static DirectValueMap Build(const std::shared_ptr<const PipelineLayout>& layout, const DirectConstantValues& values);
};

// The caller's cache of direct value maps, keyed by layout identity. A map is reused for
// the same layout and the same name list; the cache is emptied when it holds 64 maps.
class DirectValueMapCache
{
public:
  std::shared_ptr<const DirectValueMap> Get(const std::shared_ptr<const PipelineLayout>& layout,
                                            const DirectConstantValues& values);
  size_t Size() const noexcept { return mMaps.size(); }

private:
  std::unordered_map<const PipelineLayout*, std::shared_ptr<const DirectValueMap>> mMaps;
};

// One draw as the front end hands it over.
struct DrawArguments
{
  const ResourceHandle* pipeline = nullptr;
  ShaderConstantSource* provider = nullptr;
  const StreamDescription* indexStream = nullptr;
  const StreamDescription* vertexStreams = nullptr;
  uint32_t streamCount = 0;
  const DrawRange* ranges = nullptr;
  uint32_t rangeCount = 0;
  bool countStatistics = false;
};

// A range's per-object constant blocks and textures.
struct RangeConstantSet
{
  std::array<CapturedConstantBlock, kMaxRangeBlocks> blocks{};
  uint32_t blockCount = 0;
  std::array<CapturedTextureBinding, kMaxRangeTextures> textures{};
  uint32_t textureCount = 0;

  void Clear() noexcept { *this = RangeConstantSet{}; }
};

// The per-object constants of one object, captured apart from any draw into `set`.
struct ObjectConstantArguments
{
  const ResourceHandle* pipeline = nullptr;
  ShaderConstantSource* provider = nullptr;
  RangeConstantSet* set = nullptr;
  const DirectConstantValues* directValues = nullptr; // or none
  DirectValueMapCache* cache = nullptr;               // or none
};

// One constant of a per-object block template that changes per object: from a direct value
// (its index) or read from the provider (-1).
struct BatchConstantPatch
{
  uint32_t constantIndex = 0;
  uint32_t offset = 0;
  uint32_t size = 0;
  int16_t directIndex = -1;
};

// A per-object block prepared once per pipeline and frame: its bytes as read then, and the
// constants every object patches in.
struct BatchConstantBlock
{
  uint32_t bindingSlot = 0;
  uint32_t size = 0;
  uint32_t blockId = 0;
  uint32_t updateFrequency = 0;
  std::vector<uint8_t> bytes;
  std::vector<BatchConstantPatch> patches;
};

// A standalone texture constant: resolved once, or per object from a direct value (whose
// last resolution is cached).
struct BatchTextureConstant
{
  uint32_t constantIndex = 0;
  uint32_t baseSlot = 0;
  int16_t directIndex = -1;
  std::vector<CapturedTextureBinding> bindings; // without a direct value
  std::array<uint8_t, 16> cachedTexture{};
  std::array<uint8_t, 16> cachedSampler{};
  FrameAssetRef cachedTextureRef;
  FrameAssetRef cachedSamplerRef;
  uint32_t cachedSlot = 0;
};

// A pipeline's per-object constants prepared for one frame; the caller owns it.
struct ObjectConstantBatch
{
  std::shared_ptr<const PipelineLayout> layout;
  std::shared_ptr<const ConstantBindingPlan> plan;
  ResourceHandle pipeline;
  std::vector<BatchConstantBlock> blocks;
  std::vector<BatchTextureConstant> textures;
  uint64_t frameNumber = 0;
  uint8_t valid = 0;

  // Not valid, lists emptied, shared references dropped.
  void Clear() noexcept;
};

// Seconds spent in per-object captures: set-up, standalone textures, blocks.
struct ObjectConstantTimings
{
  double setUp = 0.0;
  double textures = 0.0;
  double blocks = 0.0;
};
// The sums since the last call; resets them.
ObjectConstantTimings TakeObjectConstantTimings() noexcept;

// The context of one capture's constant reads.
struct ConstantQuery
{
  const PipelineLayout* layout = nullptr;
  const ConstantBindingPlan* plan = nullptr;
  ShaderConstantSource* provider = nullptr;
  CaptureStatistics* statistics = nullptr;
  const DirectValueMap* directMap = nullptr;
  const DirectConstantValues* directValues = nullptr;

  // Writes constant `index` to `destination` (its full byte size must fit there).
  bool Query(uint32_t index, uint8_t& implicitState, void* destination) const;
  static void VerifyDirectConstant(const ConstantQuery& query, const PipelineConstant& constant,
                                   const DirectConstantValue& value, const void* copied);
};

// The draw capture installed into the recorder.
class FrameDrawRecording final : public DrawCaptureService
{
public:
  bool RecordDraws(DrawCaptureContext& context, const DrawArguments& arguments,
                   std::span<const RangeConstantSet> rangeSets) override;
  bool CaptureObjectConstantBatch(DrawCaptureContext& context, ObjectConstantBatch& batch,
                                  const ObjectConstantArguments& arguments) override;
  bool CaptureObjectConstants(DrawCaptureContext& context, const ObjectConstantArguments& arguments) override;
  bool CaptureBatchedObjectConstants(DrawCaptureContext& context, ObjectConstantBatch& batch,
                                     const ObjectConstantArguments& arguments) override;
  void InvalidateBatch(ObjectConstantBatch& batch) override;

  // The reason of the first failure, or null; `detail` names the constant or block.
  static const char* CaptureDraw(DrawCaptureContext& context, FrameAssetRef pipelineRef,
                                 const std::shared_ptr<const PipelineLayout>& layout, ShaderConstantSource* provider,
                                 const StreamDescription* indexStream, const StreamDescription* vertexStreams,
                                 uint32_t streamCount, const DrawRange* ranges, uint32_t rangeCount,
                                 std::span<const RangeConstantSet> rangeSets, std::string& detail);
  static const char* CaptureStream(DrawCaptureContext& context, const StreamDescription* stream,
                                   DrawStreamBinding& binding);
  static const char* CaptureConstantBlock(DrawCaptureContext& context, const ConstantQuery& query,
                                          const PipelineConstantBlock& block, CapturedConstantBlock& record);
  // False when the frame cannot take the pending draw.
  static bool CommitDraw(FrameState& state);
  static void ResetPendingDraw(RecordedDraw& draw) noexcept;
  static FrameAssetRef ResolveCurrentTarget(DrawCaptureContext& context);
  static void RollbackAssets(FrameState& state, size_t count);
  static void ReserveSnapshots(ConstantSnapshotStore& store);
  // The snapshot's bytes when `ref` is current and matches the key; else null.
  static const uint8_t* FindSnapshotBytes(const ConstantSnapshotStore& store, FrameAssetRef ref,
                                          const ConstantRangeKey& key) noexcept;
};

// Debug comparison of a batched capture with a full per-object capture of the same object;
// the first difference is logged once per distinct text.
void VerifyBatchedCapture(DrawCaptureContext& context, const ObjectConstantBatch& batch, ShaderConstantSource* provider,
                          const DirectConstantValues* directValues, const RangeConstantSet& batched);

// Widens `components` one-byte bools at `data` in place to one 32-bit 0 or 1 each.
void WidenBoolConstant(uint8_t* data, uint32_t components) noexcept;

} // namespace ke::render
