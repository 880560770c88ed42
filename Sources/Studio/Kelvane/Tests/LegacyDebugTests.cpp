// The voxel object's debug view of legacy objects on a server-side world over the
// physics test scene: the accumulated primitives (kinds, colours, level shifts, detail),
// one object's description, axes, collidees, joints and wheels (a demo car), and the
// physics world's two lists drawn in the frame.
#include "Studio/Kelvane/Tests/LegacyWorldFixture.h"

#include "game_core/Vehicles/LegacyVehicleSetup.h"
#include "kmPhys/KmPhysWorld.h"
#include "kmPhys/Tests/PhysicsFixture.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ke::studio {
namespace {

using LegacyDebugTest = test::LegacyWorldFixture;
using test::kM;
using test::Prim;
using test::Line;

// The checks rely on the list's order in the line buffer: entry 0 is the level -2 segment, the
// sphere's lines start at entry 1, and the box fills the last twelve. Reordering the list means
// changing these indices too.
TEST_F(LegacyDebugTest, AccumulatedPrimitivesTakeTheirColourShiftAndDetail)
{
  const float blue[4] = {0, 0, 1, 1};
  const float zero[3] = {0, 0, 0};
  // The shift is base plus level times step, along y. Level -2 gives 1 m - 2 * 0.5 m = 0, which is
  // why the first three shapes are expected exactly where the list puts them.
  const float base[3] = {0, kM, 0}, step[3] = {0, kM / 2, 0};
  const std::vector<DebugPrimitive> list = {
      Prim(0, -2, blue, {kM, 0, 0, 0, 1, 0, kM}),            // line up 1 m
      Prim(1, -2, blue, {2 * kM, kM, 0, kM}),                // sphere
      Prim(2, -2, blue, {3 * kM, 0, 0, 1, 0, 0, kM, kM / 4}), // capsule
      Prim(3, 3, blue, {0, 0, 0, kM, kM, kM}),               // box: never shifted
  };
  struct Case
  {
    const char* name;
    float override[4];
    uint8_t expectRgb[3];
  } cases[] = {{"alpha -1 keeps each colour", {1, 0, 0, -1}, {0, 0, 255}},
               {"alpha 0 uses the override", {1, 0, 0, 0}, {255, 0, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases draw into the same buffer, so it is emptied first; otherwise the second case
    // would read the first one's lines at index 0.
    ClearLines();
    object->DebugDrawAccumulatedPrimitives(list, c.override, nullptr, 0, base, step);
    const std::vector<Line> lines = Lines();
    // Level -2 with base 1 m and step 0.5 m: no shift at all.
    ASSERT_FALSE(lines.empty());
    // The list holds scene units and the line buffer metres: an x of kM comes out as 1.0.
    EXPECT_FLOAT_EQ(lines[0].a.position[0], 1.0f);
    EXPECT_FLOAT_EQ(lines[0].a.position[1], 0.0f);
    EXPECT_FLOAT_EQ(lines[0].b.position[1], 1.0f);
    // The sphere as drawn alone at its own centre, with detail 0 + 1.
    LinesObject alone(20000);
    const float sphere[4] = {2 * kM, kM, 0, kM};
    AddSphere(alone, sphere, blue, 50, 1, true, true, nullptr);
    // Guards the loop below, which reads one entry past the sphere's own line count.
    ASSERT_GT(lines.size(), size_t(alone.GetLineCount()));
    for (int32_t i = 0; i < alone.GetLineCount(); ++i) {
      Line ref;
      uint32_t lifetime = 0;
      alone.GetLine(i, ref.a, ref.b, lifetime);
      // The + 1 skips the single segment drawn before the sphere.
      for (int k = 0; k < 3; ++k) ASSERT_FLOAT_EQ(lines[size_t(i) + 1].a.position[k], ref.a.position[k]) << i;
    }
    // The box's twelve edges come last, from its own corners.
    ASSERT_GE(lines.size(), 12u);
    float boxMinY = 1e9f;
    // The size check before this keeps size() - 12 from wrapping around, as the subtraction is
    // unsigned.
    for (size_t i = lines.size() - 12; i < lines.size(); ++i) boxMinY = std::min(boxMinY, lines[i].a.position[1]);
    EXPECT_FLOAT_EQ(boxMinY, 0.0f) << "level 3 would shift it by 2.5 m";
    for (const Line& l : lines)
      EXPECT_TRUE(l.a.colour[0] == c.expectRgb[0] && l.a.colour[1] == c.expectRgb[1] && l.a.colour[2] == c.expectRgb[2]);
  }
  // Detail is passed on plus one.
  ClearLines();
  // A sphere at the origin drawn with detail 2 has to cost as many lines as SphereLines counts for
  // 3; zero base and step leave the level out of it.
  const std::vector<DebugPrimitive> one = {Prim(1, 0, blue, {0, 0, 0, kM})};
  object->DebugDrawAccumulatedPrimitives(one, cases[0].override, nullptr, 2, zero, zero);
  EXPECT_EQ(world->debugLines->GetLineCount(), SphereLines(3));
}

// The same list is drawn twice. It holds three entries of the unknown kinds 4 and 9, so six pass
// through in all for one warning, while the line and the label must come out on both calls.
TEST_F(LegacyDebugTest, UnknownKindsWarnOnceAndTextsGoToLabelsUnshifted)
{
  const float green[4] = {0, 1, 0, 1};
  const float keep[4] = {1, 0, 0, -1};
  // A shifted label would stand at 2 m + 4 m = 6 m, so the 2 m expected below can only come from
  // an unshifted one.
  const float base[3] = {0, 4 * kM, 0}, step[3] = {0, 0, 0};
  DebugPrimitive text = Prim(5, 1, green, {kM, 2 * kM, 0});
  // A text primitive keeps its characters in the float array, straight after the three position
  // values. The string and its terminator have to fit into what is left of that array.
  std::strcpy(reinterpret_cast<char*>(text.mShape + 3), "hello");
  const std::vector<DebugPrimitive> list = {Prim(4, 0, green, {}), Prim(4, 0, green, {}), text,
                                            Prim(9, 0, green, {}), Prim(0, 0, green, {0, 0, 0, 1, 0, 0, kM})};
  kmtest::ProcessLogCapture logger;
  object->DebugDrawAccumulatedPrimitives(list, keep, nullptr, 1, base, step);
  object->DebugDrawAccumulatedPrimitives(list, keep, nullptr, 1, base, step);
  size_t warnings = 0;
  for (const auto& e : logger.Entries())
    warnings += e.text == "VPuzzleObject::DebugDrawAccumulatedPrimitives: Cannot render this primitive";
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(world->debugLines->GetLineCount(), 2) << "the line after the unknown kinds is still drawn, each time";
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].text, "hello");
  EXPECT_FLOAT_EQ(labels[0].position[1], 2.0f);
  // Green 1 and alpha 1 fill bits 8 to 15 and 24 to 31. Red and blue are both zero here, so this
  // value does not show which of them comes first.
  EXPECT_EQ(labels[0].rgba, 0xFF00FF00u);
}

TEST_F(LegacyDebugTest, SphereTextAndBareDescription)
{
  const int32_t s[4] = {8192, 16384, 0, 4096};
  // The scale also decides the format: at 1/8192 the centre has two decimals and the radius six
  // (4096 / 8192 = 0.500000), at 1 both are whole units.
  EXPECT_EQ(VPuzzleObject::SphereToText(s, 1.0f / 8192.0f), "o(1.00,2.00,0.00),r0.500000");
  EXPECT_EQ(VPuzzleObject::SphereToText(s, 1.0f), "o(8192,16384,0),r4096");

  // Added as a plain object and not as a body, so it has neither kinetic nor dynamic properties
  // and the description has to say "none" and -1 for them.
  _VmObj2_* bare = physics->AddObject(s);
  EXPECT_EQ(object->DescribeLegacyObject(bare->oidx),
            "id0: no-name  type=1, dyn=N, dyn#=-1, phcls#=-1  o(1.00,2.00,0.00),r0.500000 v=0:0  kin:none   dyn:none ");
  EXPECT_EQ(object->DescribeLegacyObject(57), "");
}

TEST_F(LegacyDebugTest, ObjectViewDrawsAxesCollideesAndNothingForUnknownIds)
{
  const double p[3] = {1, 2, 3};
  _VmObj2_* body = physics->AddBody(p, 1, 2.0f);
  const int32_t other[4] = {int32_t(5 * kM), 0, 0, int32_t(kM)};
  _VmObj2_* old = physics->AddObject(other);
  _VmObj2_* recent = physics->AddObject(other);
  // Collidee ages count from this frame: 100 - 98 = 2 is still drawn, 100 - 97 = 3 is not. Both
  // collidees are the same sphere, so the age alone tells them apart.
  object->rendererFrame = 100;
  body->collidees[0] = {97, uint32_t(old->oidx)};    // 3 frames old
  body->collidees[1] = {98, uint32_t(recent->oidx)}; // 2 frames old
  gKmPhysWorld->debugShowCldeeCDRep = true;
  const float zero[3] = {0, 0, 0};

  // The unknown ids go first, while the buffers are still empty, so that a count of zero covers
  // both calls.
  object->DebugRenderObject(12345, 0, zero, zero, 1, true, true);
  object->DebugRenderObject(-1, 0, zero, zero, 1, true, true);
  EXPECT_EQ(world->debugLines->GetLineCount(), 0);
  EXPECT_TRUE(labels.empty());

  kmtest::GLogCapture text;
  kmtest::ProcessLogCapture logger;
  // The 7 is the number printed after "Vehicle #", not the id of the object, which is the first
  // argument.
  object->DebugRenderObject(body->oidx, 7, zero, zero, -1, true, true);
  // Detail -1: no CD primitives, but the axes (red, green, yellow) and the label.
  EXPECT_EQ(CountColour(255, 0, 0), 1u + size_t(SphereLines(3))) << "one axis and the recent collidee's sphere";
  EXPECT_EQ(CountColour(0, 255, 0), 1u);
  EXPECT_EQ(CountColour(255, 255, 0), 1u);
  ASSERT_EQ(labels.size(), 1u);
  EXPECT_EQ(labels[0].text, object->DescribeLegacyObject(body->oidx));
  EXPECT_FLOAT_EQ(labels[0].position[2], 3.0f);
  // This count takes in any collidee text and the next one the exact sphere; together they show
  // that the older collidee is not printed either.
  EXPECT_EQ(text.Count("{cldee "), 1u);
  EXPECT_EQ(text.Count("{cldee (5.00,0.00,0.00),1.00} "), 1u);
  bool printed = false;
  for (const auto& e : logger.Entries()) printed |= e.text == "Special object or Vehicle #7: " + labels[0].text;
  EXPECT_TRUE(printed);
}

TEST_F(LegacyDebugTest, DemoCarShowsItsPrimitivesJointsAndWheels)
{
  LegacyPhysics::DemoVehicleSetup setup(&physics->scene.objects, &physics->scene.volumes, gKmPhysWorld);
  setup.CreateDemoCar("car");
  int32_t hull = -1;
  // The hull is the first object that has car properties; the loop ends as soon as one is found,
  // and hull stays -1 if there is none.
  for (uint32_t i = 0; i < physics->scene.objects.highWater && hull < 0; ++i)
    if (setup.GetCarProps(int32_t(i))) hull = int32_t(i);
  ASSERT_GE(hull, 0);
  const uint32_t wheels = setup.GetCarProps(hull)->wheelCount;
  const int32_t joints = setup.CountJoints(hull, -1, -1, -1, ~0u);
  ASSERT_GT(wheels, 0u);
  ASSERT_GT(joints, 0);

  const float zero[3] = {0, 0, 0};
  object->DebugRenderObject(hull, 0, zero, zero, 0, true, false);
  EXPECT_EQ(CountColour(0, 255, 255), size_t(joints)) << "a segment to every joined child";
  EXPECT_EQ(CountColour(255, 0, 255), size_t(wheels)) << "a line to every wheel";
  // Labels: the hull's, one per joint, one per wheel.
  ASSERT_EQ(labels.size(), 1u + size_t(joints) + wheels);
  // rfind with position 0 tests for a prefix, which leaves the child's id after ":ch" open. Labels
  // come as hull, joints, wheels, so index 1 is the first joint.
  EXPECT_EQ(labels[1].text.rfind("j#0/" + std::to_string(joints) + "(WHEEL,p" + std::to_string(hull) + ":ch", 0), 0u)
      << labels[1].text;
  EXPECT_EQ(labels.back().text, "car/wheel3") << "wheels keep their names";
  // Its CD primitives keep their own colours (the level palette) and are drawn at all.
  const size_t before = Lines().size();
  ClearLines();
  object->DebugRenderObject(hull, 0, zero, zero, -1, false, false);
  EXPECT_LT(Lines().size(), before);
}

TEST_F(LegacyDebugTest, TheFrameDrawsBothPhysicsListsAndEmptiesOnlyTheFirst)
{
  const float red[4] = {1, 0, 0, 1};
  KmPhysWorld& w = *gKmPhysWorld;
  // One primitive here and two in the collidees' list: three lines show that both were drawn, and
  // the sizes left, 0 and 2, show which list was emptied.
  w.debugShapes = {Prim(0, 0, red, {0, 0, 0, 1, 0, 0, kM})};
  w.collidees.debugShapes = {Prim(0, 0, red, {0, 0, 0, 0, 1, 0, kM}), Prim(0, 0, red, {0, 0, 0, 0, 0, 1, kM})};
  object->DrawPhysicsDebugLists();
  EXPECT_EQ(world->debugLines->GetLineCount(), 3);
  EXPECT_TRUE(w.debugShapes.empty());
  EXPECT_EQ(w.collidees.debugShapes.size(), 2u);
}

} // namespace
} // namespace ke::studio
