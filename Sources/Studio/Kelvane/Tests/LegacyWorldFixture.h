// What the tests of the legacy layer share: a server-side voxel world over the physics
// test scene, its lines and recorded labels, and debug primitives made from a list of
// floats. The fixture frees the car, joint-group and dynamic records the tests' vehicle
// set-ups take.
#pragma once

#include "Studio/Kelvane/DebugLabels.h"
#include "Studio/Kelvane/LinesObject.h"
#include "Studio/Kelvane/VPuzzleObject.h"
#include "Studio/Kelvane/Tests/VoxelWorldFixture.h"

#include "kmPhys/KmPhysWorld.h"
#include "kmPhys/Tests/PhysicsFixture.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace ke::studio::test {

// Runs the drawing side of a voxel world next to a physics scene and turns what it leaves behind
// into values a test can compare. SetUp gives the world a label recorder, so labels land in a
// vector as they are added, while lines stay in the world's lines object until they are copied
// out. Tests build primitives from plain floats, draw, then count or inspect the result. The
// physics world is a global, so TearDown empties what tests put there before the two fixtures go.
constexpr float kM = 8192.0f;

struct Label
{
  float position[3];
  std::string text;
  uint32_t rgba;
};

class LabelRecorder final : public TextLabelObject
{
public:
  explicit LabelRecorder(std::vector<Label>& out) : mOut(out) {}
  void AddLabel(const float position[3], const std::string& text, uint32_t rgba, uint32_t) override
  {
    mOut.push_back({{position[0], position[1], position[2]}, text, rgba});
  }
  void ExpireLabels() override {}
  render::VertexBuffer* GetVertexBuffer() override { return nullptr; }
  // Borrowed, not owned: the vector has to outlive the world that holds the recorder.
  std::vector<Label>& mOut;
};

struct Line
{
  LinesObject::Vertex a, b;
};

inline DebugPrimitive Prim(uint8_t kind, int16_t level, const float colour[4], std::initializer_list<float> shape)
{
  DebugPrimitive p;
  p.mType = kind;
  // A negative level wraps in the unsigned field: -1 is stored as 65535.
  p.mStyle = uint16_t(level);
  std::memcpy(p.mColour, colour, sizeof p.mColour);
  size_t i = 0;
  for (float v : shape) p.mShape[i++] = v;
  return p;
}

class LegacyWorldFixture : public VoxelWorldFixture
{
protected:
  void SetUp() override
  {
    VoxelWorldFixture::SetUp();
    world = &Make(false);
    world->AttachDebugDrawing(nullptr, std::make_unique<LabelRecorder>(labels));
    physics = std::make_unique<phystest::PhysicsFixture>(1, 4, 1, 1000);
    object = world->voxelObject.get();
    // A static flag outlives a test, so it is cleared for a warning to appear again.
    VPuzzleObject::sUnknownPrimitiveWarned = false;
  }
  void TearDown() override
  {
    KmPhysWorld& w = *gKmPhysWorld;
    w.debugShapes.clear();
    w.collidees.debugShapes.clear();
    w.debugShowCldeeCDRep = false;
    physics->scene.Reset(false);
    for (uint32_t i = 0; i < w.carProps.highWater; ++i) w.ReleaseCarProps(int32_t(i));
    for (uint32_t i = 0; i < w.jointGroups.highWater; ++i) w.ReleaseJointGroup(int32_t(i));
    for (uint32_t i = 0; i < w.dynamicProps.highWater; ++i) {
      // The fixture's own bodies' records are its to free.
      _KmPhysDynamicProps* d = w.GetDynamicProps(int32_t(i));
      if (!d || std::find(physics->dyns.begin(), physics->dyns.end(), d) != physics->dyns.end()) continue;
      TCont::Instance<_KmPhysDynamicProps>()->Free(d);
      // The record's memory and its table slot are given back separately, memory first.
      w.dynamicProps.Free(int32_t(i));
    }
    // Has to follow the loop above, which compares records with physics->dyns.
    physics.reset();
    VoxelWorldFixture::TearDown();
  }
  std::vector<Line> Lines() const
  {
    std::vector<Line> out;
    const LinesObject& l = *world->debugLines;
    for (int32_t i = 0; i < l.GetLineCount(); ++i) {
      Line line;
      uint32_t lifetime = 0;
      l.GetLine(i, line.a, line.b, lifetime);
      out.push_back(line);
    }
    return out;
  }
  size_t CountColour(uint8_t r, uint8_t g, uint8_t b) const
  {
    size_t n = 0;
    // The chained comparison adds 0 or 1, judged by the colour at the line's first end.
    for (const Line& l : Lines()) n += l.a.colour[0] == r && l.a.colour[1] == g && l.a.colour[2] == b;
    return n;
  }
  // Lifetimes are 32-bit unsigned, so the largest value covers whatever time a line has left.
  void ClearLines() { world->debugLines->ExpireLinesBy(0xFFFFFFFFu); }
  // Lines of a sphere drawn alone at this detail.
  static int32_t SphereLines(int32_t detail)
  {
    LinesObject lines(20000);
    const float s[4] = {0, 0, 0, kM}, c[4] = {1, 1, 1, 1};
    AddSphere(lines, s, c, 50, detail, true, true, nullptr);
    return lines.GetLineCount();
  }

  VoxelFirstScene* world = nullptr;
  VPuzzleObject* object = nullptr;
  std::vector<Label> labels;
  std::unique_ptr<phystest::PhysicsFixture> physics;
};

} // namespace ke::studio::test
