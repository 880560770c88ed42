// ke::studio::DebugObject: time-limited debug boxes and spheres, wire or solid, one instance
// per primitive over a shared unit mesh per shape; and the text label list the voxel
// world's debug texts go to. Both are what Studio/Kelvane/DebugLabels.h names.
#pragma once

#include "Core/Guid.h"
#include "Core/Math/Matrix.h"
#include "Render/PreRender/RenderFrameInput.h"
#include "Studio/Kelvane/DebugLabels.h"
#include "Studio/Kelvane/LinesObject.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace ke::render {
class VertexBuffer;
}

namespace ke::studio {

inline constexpr Guid kDebugMaterialId{0xc13963b9abf2482cull, 0x9433ffe3c5ce4a1dull};
// The text labels' material: the lines' shaders without their depth test, so that the
// renderer's diagnostics stand over the scene.
inline constexpr Guid kLabelsMaterialId{0xbe55e4a2953c41b9ull, 0x85381a79032110c0ull};

struct DebugItem
{
  float position[3];
  float size[3];
  TMatrix4<float> matrix; // row-major, applied to the unit primitive
  int32_t lifetime;       // loses 16 per ageing step; kPermanent is never reached
};

class DebugObject final : public DebugPrimitivesObject
{
public:
  static constexpr uint32_t kBoxCapacity = 1000;
  static constexpr uint32_t kSphereCapacity = 1000;
  static constexpr int32_t kPermanent = 2147483647;
  enum Shape : uint32_t { kBox = 0, kSphere = 1 };

  DebugObject();
  ~DebugObject() override;

  // False (nothing stored) when the shape's two lists hold twice its capacity.
  bool AddBox(const float position[3], const float size[3], const TMatrix4<float>& matrix, int32_t lifetime,
              bool solid);
  bool AddSphere(const float position[3], const float size[3], const TMatrix4<float>& matrix, int32_t lifetime,
                 bool solid);
  // Size (s, s, s), identity, permanent.
  bool AddBox(const float position[3], float s, bool solid);
  bool AddSphere(const float position[3], float s, bool solid);
  void ExpireItems() override;
  void SetLineColor(float r, float g, float b, float a);

  bool Render() override;
  render::VertexBuffer* GetVertexBuffer() override { return mBuffers[kBox].get(); }
  uint64_t GetSizeInBytes() const override;

  const std::vector<DebugItem>& Items(Shape shape, bool solid) const { return mItems[shape][solid ? 1 : 0]; }
  bool IsChanged(Shape shape) const { return mChanged[shape] != 0; }
  // The instance data of one shape, wire items then solid ones: positions and sizes (six
  // floats each) and matrices; clears the shape's changed flag. Render uploads these.
  void WriteInstanceData(Shape shape);
  const std::vector<float>& InstanceOffsets(Shape shape) const { return mOffsets[shape]; }
  const std::vector<TMatrix4<float>>& InstanceMatrices(Shape shape) const { return mMatrices[shape]; }

  // The unit meshes' indices: box 24 line + 36 triangle, sphere 480 line + 768 triangle.
  static const std::vector<uint16_t>& BoxIndices();
  static const std::vector<uint16_t>& SphereIndices();
  static const std::vector<float>& SphereVertices(); // 9 rings of 16, three floats each

private:
  bool Add(Shape shape, const float position[3], const float size[3], const TMatrix4<float>& matrix,
           int32_t lifetime, bool solid);
  void CreateBuffers();

  uint32_t mCapacity[2] = {kBoxCapacity, kSphereCapacity};
  uint8_t mChanged[2] = {0, 0};
  std::unique_ptr<render::VertexBuffer> mBuffers[2];
  std::vector<DebugItem> mItems[2][2]; // [shape][solid]
  std::vector<float> mOffsets[2];
  std::vector<TMatrix4<float>> mMatrices[2];
};

struct TextLabel
{
  uint32_t kind = 0;
  float position[3] = {0, 0, 0};
  uint32_t colour = 0; // bytes R, G, B, A
  std::string text;    // data, never a format
  double expiresAt = 0.0; // application time in seconds; infinite for a permanent label
};

// The labels by id; a new id is the largest plus one, 0 for an empty list. Drawn as
// camera-facing line strokes (a segment font of the upper-case letters, digits and common
// signs) at a size that keeps them readable at any distance, in the debug lines' vertex
// layout (the voxel world's LinesObject) with a material of their own, kLabelsMaterialId.
class TextLabelList final : public TextLabelObject
{
public:
  // A label's letter height in pixels of its view, and per metre of distance from the
  // camera for a view without a viewport size or projection.
  static constexpr float kHeightPixels = 16.0f;
  static constexpr float kHeightPerMetre = 0.025f;

  TextLabelList();
  ~TextLabelList() override;
  // A permanent label.
  uint32_t AddTextLabel(const float position[3], const std::string& text, uint32_t kind, uint32_t colour);
  // Dropped once lifetime milliseconds of application time have passed.
  void AddLabel(const float position[3], const std::string& text, uint32_t rgba, uint32_t lifetime) override;
  void ExpireLabels() override;
  // The same at a given application time (tests).
  void ExpireLabelsAt(double now);
  const std::map<uint32_t, TextLabel>& Labels() const { return mLabels; }
  bool changed = false;

  bool Render() override;
  render::VertexBuffer* GetVertexBuffer() override;
  uint32_t FillDrawArgs(const render::VertexBuffer& vertexBuffer, render::DrawRange& range) override;
  uint64_t GetSizeInBytes() const override;
  // Lays every label out facing the view's camera (eye: camera to world, rows right, up,
  // forward and position) into the strokes Render draws.
  void BuildStrokes(const ViewRecord& view);
  // Two vertices a segment, as the lines material takes them.
  const std::vector<LinesObject::Vertex>& Strokes() const { return mVertices; }
  // The segments of one character in a cell one wide and two high, x right and y up;
  // lower-case letters as upper-case, other characters as a box.
  static std::vector<std::array<float, 4>> GlyphStrokes(char c);

private:
  std::map<uint32_t, TextLabel> mLabels;
  std::vector<LinesObject::Vertex> mVertices;
  std::unique_ptr<render::VertexBuffer> mBuffer; // remade larger when the strokes outgrow it
  uint64_t mBufferBytes = 0;
};

} // namespace ke::studio
