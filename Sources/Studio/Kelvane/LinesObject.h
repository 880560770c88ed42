// ke::studio::LinesObject: coloured debug line segments from anywhere in the voxel world,
// drawn as one line list each frame. Every line has a lifetime in milliseconds; the
// world's update ages the lines once per frame (ExpireLines) and drops the expired ones.
// Lines may come from any thread (the renderer's debug drawing too): one mutex guards
// every list, the upload and the draw. Positions are stored in metres; AddLine and the
// shapes take renderer voxel units (8192 a metre).
#pragma once

#include "Core/Guid.h"
#include "Render/PreRender/Resources/SceneRenderObject.h"
#include "Render/PreRender/Resources/VertexBuffer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ke::studio {

class LinesObject : public SceneRenderObject
{
public:
  // The built-in vertex-colour lines material.
  static constexpr Guid kMaterialId{0x7890A23C4BB90C77ull, 0xB12C5CDFFAF7ED9Aull};

  struct Vertex
  {
    float position[3]; // metres
    uint8_t colour[4]; // r, g, b, a
  };
  static_assert(sizeof(Vertex) == 16);

  explicit LinesObject(int32_t capacity);
  ~LinesObject() override;

  bool Render() override;
  uint32_t FillDrawArgs(const render::VertexBuffer& vertexBuffer, render::DrawRange& range) override;
  render::VertexBuffer* GetVertexBuffer() override;
  uint64_t GetSizeInBytes() const override;

  virtual void AddLineMetres(const float a[3], const float b[3], const float colourA[4], const float colourB[4],
                             uint32_t lifetime);
  // A square grid in the plane y = 0 spanning -halfSize..halfSize with cells + 1 lines
  // each way; nothing for a count that is not positive.
  virtual void AddGrid(float ignored, float halfSize, float cells, const float colour[4], uint32_t lifetime);
  virtual void AddLine(const float a[3], const float b[3], const float colourA[4], const float colourB[4],
                       uint32_t lifetime);

  // Ages every line by the milliseconds since the last call and drops the expired ones.
  bool ExpireLines(int32_t view);
  // The same with the elapsed time given (the frame's step, and tests).
  void ExpireLinesBy(uint32_t elapsedMs);

  // Uploads the valid lines now (Render does it when lines changed); false when the
  // stream could not be made or written.
  bool UploadVertices();

  int32_t GetLineCount() const;
  int32_t GetLineCapacity() const;
  // Copies of line i's two vertices and lifetime; false past the count.
  bool GetLine(int32_t i, Vertex& a, Vertex& b, uint32_t& lifetime) const;

  // Applied to the pre-render's application-hidden state by the studio's frame.
  static void SetApplicationHidden(bool hidden);
  static bool IsApplicationHidden();

private:
  bool UploadLocked();
  void AddLineMetresLocked(const Vertex& a, const Vertex& b, uint32_t lifetime);

  mutable std::mutex mMutex;
  std::vector<uint32_t> mLifetimes;
  std::vector<Vertex> mVertices;
  render::VertexBuffer mVertexBuffer;
  int32_t mUploadCount = 0;
  int32_t mLineCount = 0;
  int32_t mLineCapacity = 0;
};

// Shapes built from AddLine (renderer units), one lock per line.
void AddBox(LinesObject& lines, const float box[6], float ignored, const float rgb[3], uint32_t lifetime);
// Centre and radius; rings detail + 4, segments 2 detail + 8; the poles lie on local x
// (first half +x, second half -x). transform: optional 4x4, rows of four.
void AddSphere(LinesObject& lines, const float sphere[4], const float colour[4], uint32_t lifetime, int32_t detail,
               bool firstHalf, bool secondHalf, const float* transform);
// From a along the unit direction for length, with hemispheres at both ends.
void AddCapsule(LinesObject& lines, const float a[3], const float direction[3], float length, float radius,
                const float colour[4], uint32_t lifetime, int32_t detail);

} // namespace ke::studio
