// A window's command list: the ordered texture switches and indexed draws of its UI mesh,
// and the clip state the draw list keeps while it builds the mesh. Rounded clipping is done
// in the UI shader, which takes at most four shapes per draw, so the shapes in force are
// gathered into a clip record and interned: a draw names its clip state by one small index,
// and index 0 is always the empty record (no clipping).
#pragma once

#include "Core/Math/Matrix.h"
#include "Core/Math/Rect.h"
#include "Core/Math/Vector.h"

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace ke::render {
class Texture;
}

namespace ke::ui {

// Clip shapes per record, and room in the shader's clip block.
inline constexpr int32_t kUiMaxClips = 4;

struct UIDrawCommand
{
  static constexpr uint16_t kDraw = 0;
  static constexpr uint16_t kTexture = 1;

  uint16_t kind = kDraw;
  uint16_t clipIndex = 0;    // draw: index into the clip records
  uint8_t distanceField = 0; // draw: non-zero for distance-field quads (the UI material)
  uint32_t firstIndex = 0;   // draw
  uint32_t indexCount = 0;   // draw
  // Texture command: applies to the following draws. The command list holds a reference
  // to every texture it names (UIMesh::textureRefs), so the address stays valid as long as
  // the commands do.
  render::Texture* texture = nullptr;
};
static_assert(sizeof(UIDrawCommand) == 24);

// A rounded rectangle the fragment stage clips against, as four vectors.
struct UIClipShape
{
  Vec4f bounds{0.0f, 0.0f, 0.0f, 0.0f};  // centre x, centre y, half width, half height (px)
  Vec4f radii{0.0f, 0.0f, 0.0f, 0.0f};   // corner radii in the draw list's corner order
  Vec4f radii2{0.0f, 0.0f, 0.0f, 0.0f};  // the same radii again
  Vec4f factors{1.0f, 1.0f, 1.0f, 1.0f}; // per-corner factors of the frame

  bool IsRounded() const noexcept { return radii.x > 0.0f || radii.y > 0.0f || radii.z > 0.0f || radii.w > 0.0f; }
  // All sixteen floats equal; a NaN is never equal.
  bool SameAs(const UIClipShape& o) const noexcept;
};
static_assert(sizeof(UIClipShape) == 64);

// The rows of a clip record's transform when it has none.
inline constexpr TMatrix4<float> kUnusedClipTransform{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
                                                      0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f, 1.0f};

struct UIClipRecord
{
  int32_t count = 0; // shapes in use, 0..kUiMaxClips
  std::array<UIClipShape, kUiMaxClips> shapes{};
  bool hasTransform = false;
  TMatrix4<float> transform = kUnusedClipTransform; // row vectors as the draw list gives them
  // A border keeps only what lies outside the hole and inside the used shapes.
  bool hasHole = false;
  UIClipShape hole{};

  // Same count, the used shapes and (when set) the transforms and holes equal float for float.
  bool SameAs(const UIClipRecord& o) const noexcept;
};

class UIMesh
{
public:
  // Records are indexed by 16 bits; the table stops growing at this many.
  static constexpr size_t kMaxClipRecords = 65535;

  UIMesh() { Clear(); }

  // Back to the state of a new rebuild: no commands, empty stacks, only the empty record.
  void Clear();
  // Extends the last draw when texture, flag and clip match, else appends (a texture
  // command first when the texture changes). Indices are appended contiguously by the
  // caller, so the first index of an extension is not compared.
  void AddDraw(const std::shared_ptr<render::Texture>& texture, uint32_t firstIndex, uint32_t indexCount,
               uint8_t distanceField, uint16_t clipIndex)
  {
    // Inline: nearly every quad of a window only extends the last draw.
    if (!commands.empty() && texture.get() == currentTexture && commands.back().kind == UIDrawCommand::kDraw &&
        distanceField == currentDistanceField && clipIndex == currentClipIndex) {
      commands.back().indexCount += indexCount;
      return;
    }
    AppendDraw(texture, firstIndex, indexCount, distanceField, clipIndex);
  }
  // The index of an equal record, appending it when new; 0 for a record without shapes or
  // transform, and 0 once the table is full (the window then draws unclipped).
  uint16_t InternClipRecord(const UIClipRecord& record);
  // Interns the record of the clip stack's rounded shapes, innermost first, at most four;
  // rectangular entries are already on the scissor stack.
  uint16_t InternClipStack();
  // The names the draw list calls.
  uint16_t FindOrAddClipRecord(const UIClipRecord& record) { return InternClipRecord(record); }
  // Tells the lookup index that records were changed in place (a transform applied to them).
  void ClipRecordsChanged() noexcept { mClipIndexCount = SIZE_MAX; }
  uint16_t BuildClipRecordFromStack() { return InternClipStack(); }
  uint64_t GetMemoryUsage() const;

  std::vector<UIDrawCommand> commands;
  bool drawListFlag = false; // the draw list's own flag, reset here
  bool clipEmpty = false;    // the current scissor rectangle has no area
  render::Texture* currentTexture = nullptr;
  uint8_t currentDistanceField = 0;
  uint16_t currentClipIndex = 0;
  std::vector<Rectf> scissorStack;
  std::vector<UIClipShape> clipStack; // innermost last
  std::vector<UIClipRecord> clipRecords;
  uint16_t activeClipIndex = 0;
  // One reference per texture command, taken over together with the commands.
  std::vector<std::shared_ptr<render::Texture>> textureRefs;

private:
  void AppendDraw(const std::shared_ptr<render::Texture>& texture, uint32_t firstIndex, uint32_t indexCount,
                  uint8_t distanceField, uint16_t clipIndex);

  // Record hash to index, so a window of many rounded frames interns in constant time; it
  // covers the first mClipIndexCount records and is rebuilt when the table changed size
  // behind its back.
  std::unordered_multimap<uint64_t, uint16_t> mClipIndex;
  size_t mClipIndexCount = 0;
};

} // namespace ke::ui
