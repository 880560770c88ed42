// The command list: reset, draw merging with texture commands, clip-record interning with
// its full table, and the clip stack's record.
#include "PUI/UIMesh.h"

#include "Core/Tests/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Distinct texture addresses; the command list only compares and keeps them.
std::shared_ptr<render::Texture> FakeTexture(int n)
{
  // Callers may pass 0 to 7, since each number is an offset into these eight bytes. The storage is
  // static, so the same number gives the same address on every call, which the merging test needs
  // to turn addresses back into numbers.
  static std::array<char, 8> storage{};
  static const auto owner = std::make_shared<int>(0);
  // The aliasing constructor shares ownership of the int while pointing at the storage, so
  // dropping the last reference never tries to destroy a Texture.
  return {owner, reinterpret_cast<render::Texture*>(storage.data() + n)};
}

// Only x and the radius vary, so two shapes of equal radius differ by x alone. Radius 0 leaves
// every corner at zero.
UIClipShape Rounded(float x, float radius)
{
  UIClipShape s;
  s.bounds = {x, 10.0f, 5.0f, 5.0f};
  s.radii = {radius, 0.0f, radius, 0.0f};
  s.radii2 = s.radii;
  return s;
}

TEST(UIMesh, ClearLeavesOnlyTheEmptyRecord)
{
  UIMesh mesh;
  mesh.AddDraw(FakeTexture(1), 0, 6, 1, 0);
  mesh.scissorStack.push_back({0, 0, 10, 10});
  mesh.clipStack.push_back(Rounded(1, 2));
  // The pushed shape is rounded, so interning yields 1 rather than 0. Without that the later check
  // that the index returns to 0 would prove nothing.
  mesh.activeClipIndex = mesh.InternClipStack();
  mesh.drawListFlag = mesh.clipEmpty = true;
  ASSERT_EQ(mesh.activeClipIndex, 1);

  mesh.Clear();
  EXPECT_TRUE(mesh.commands.empty());
  EXPECT_TRUE(mesh.scissorStack.empty());
  EXPECT_TRUE(mesh.clipStack.empty());
  EXPECT_TRUE(mesh.textureRefs.empty());
  EXPECT_FALSE(mesh.drawListFlag || mesh.clipEmpty);
  EXPECT_EQ(mesh.currentTexture, nullptr);
  EXPECT_EQ(mesh.currentDistanceField, 0);
  EXPECT_EQ(mesh.currentClipIndex, 0);
  EXPECT_EQ(mesh.activeClipIndex, 0);
  ASSERT_EQ(mesh.clipRecords.size(), 1u);
  EXPECT_TRUE(mesh.clipRecords[0].SameAs(UIClipRecord{}));
  // Interning ignores a transform whose flag is off, so the count, the flag and the stored
  // transform are checked one by one as well.
  EXPECT_EQ(mesh.clipRecords[0].count, 0);
  EXPECT_FALSE(mesh.clipRecords[0].hasTransform);
  EXPECT_EQ(mesh.clipRecords[0].transform, kUnusedClipTransform);
  // After a reset the first draw opens with a texture command, even for the old texture.
  mesh.AddDraw(FakeTexture(1), 0, 6, 1, 0);
  ASSERT_EQ(mesh.commands.size(), 2u);
  EXPECT_EQ(mesh.commands[0].kind, UIDrawCommand::kTexture);
}

TEST(UIMesh, DrawsMergeUntilTextureFlagOrClipChanges)
{
  struct Draw { int texture; uint32_t first, count; uint8_t df; uint16_t clip; };
  // Expected commands as text: "T<n>" a texture command, "D<first>+<count>/<df>/<clip>" a draw.
  struct Case { const char* name; std::vector<Draw> draws; std::vector<std::string> expected; };
  // Draws of 6 indices at 0, 6 and 12 join into D0+18. The null case expects T0 although null is
  // also what Clear() leaves in currentTexture, so comparing pointers alone cannot decide whether
  // the first draw needs its texture command.
  const Case cases[] = {
      {"same state extends one draw", {{1, 0, 6, 0, 0}, {1, 6, 6, 0, 0}, {1, 12, 6, 0, 0}}, {"T1", "D0+18/0/0"}},
      {"a clip change is a new draw, no texture command", {{1, 0, 6, 0, 0}, {1, 6, 6, 0, 2}}, {"T1", "D0+6/0/0", "D6+6/0/2"}},
      {"a flag change is a new draw", {{1, 0, 6, 0, 0}, {1, 6, 6, 1, 0}}, {"T1", "D0+6/0/0", "D6+6/1/0"}},
      {"a texture change and back adds two texture commands",
       {{1, 0, 6, 0, 0}, {2, 6, 6, 0, 0}, {1, 12, 6, 0, 0}},
       {"T1", "D0+6/0/0", "T2", "D6+6/0/0", "T1", "D12+6/0/0"}},
      {"a null texture is a texture like any other", {{0, 0, 6, 0, 0}, {0, 6, 6, 0, 0}}, {"T0", "D0+12/0/0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIMesh mesh;
    for (const Draw& d : c.draws)
      mesh.AddDraw(d.texture ? FakeTexture(d.texture) : nullptr, d.first, d.count, d.df, d.clip);
    std::vector<std::string> got;
    for (const UIDrawCommand& cmd : mesh.commands) {
      if (cmd.kind == UIDrawCommand::kTexture) {
        // Stays 0 for null and for an address outside FakeTexture(1) to FakeTexture(7), so a case
        // may only use those texture numbers.
        int n = 0;
        for (int i = 1; i < 8; ++i)
          if (cmd.texture == FakeTexture(i).get()) n = i;
        got.push_back("T" + std::to_string(n));
      } else {
        got.push_back("D" + std::to_string(cmd.firstIndex) + "+" + std::to_string(cmd.indexCount) + "/" +
                      std::to_string(cmd.distanceField) + "/" + std::to_string(cmd.clipIndex));
      }
    }
    EXPECT_EQ(got, c.expected);
    // References are counted per texture command, not per distinct texture: the sequence T1, T2,
    // T1 must hold three.
    size_t textureCommands = 0;
    for (const UIDrawCommand& cmd : mesh.commands) textureCommands += cmd.kind == UIDrawCommand::kTexture;
    EXPECT_EQ(mesh.textureRefs.size(), textureCommands); // every named texture is held
  }
}

TEST(UIMesh, InterningSharesEqualRecords)
{
  UIMesh mesh;
  UIClipRecord one;
  one.count = 1;
  one.shapes[0] = Rounded(1, 3);
  UIClipRecord two = one;
  two.count = 2;
  two.shapes[1] = Rounded(2, 3);
  UIClipRecord moved = one;
  moved.hasTransform = true;
  moved.transform = TMatrix4<float>();
  UIClipRecord onlyTransform;
  onlyTransform.hasTransform = true;
  onlyTransform.transform = TMatrix4<float>();
  UIClipRecord unusedTail = one;
  unusedTail.shapes[3] = Rounded(9, 9); // beyond count: not compared
  UIClipRecord otherTransformUnused = one;
  otherTransformUnused.transform = TMatrix4<float>(2.0f); // no transform flag: not compared
  UIClipRecord onlyHole;
  onlyHole.hasHole = true;
  onlyHole.hole = Rounded(4, 0);
  UIClipRecord otherHole = onlyHole;
  otherHole.hole.bounds.x = 5.0f;
  UIClipRecord holeUnused = one;
  holeUnused.hole = Rounded(7, 7); // no hole flag: not compared
  UIClipRecord nan = one;
  // NaN compares unequal to itself, so a lookup can never match this record and each interning
  // appends another one.
  nan.shapes[0].bounds.x = std::numeric_limits<float>::quiet_NaN();

  struct Step { const char* name; const UIClipRecord* record; uint16_t index; size_t records; };
  const UIClipRecord empty;
  // The steps share one mesh, so order matters: a new record takes the old table size as its
  // index, and a found one leaves the size alone. Inserting a step that appends shifts the
  // expected numbers of the later new records.
  const Step steps[] = {
      {"the empty record is 0", &empty, 0, 1},
      {"a new record appends", &one, 1, 2},
      {"an equal record is found", &one, 1, 2},
      {"shapes past the count do not count", &unusedTail, 1, 2},
      {"a transform without its flag does not count", &otherTransformUnused, 1, 2},
      {"more shapes is another record", &two, 2, 3},
      {"the transform flag is another record", &moved, 3, 4},
      {"a transform alone is interned", &onlyTransform, 4, 5},
      {"a hole alone is interned", &onlyHole, 5, 6},
      {"another hole is another record", &otherHole, 6, 7},
      {"a hole without its flag does not count", &holeUnused, 1, 7},
      {"a NaN is never equal", &nan, 7, 8},
      {"not even to itself", &nan, 8, 9},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(mesh.InternClipRecord(*s.record), s.index);
    EXPECT_EQ(mesh.clipRecords.size(), s.records);
  }
  // A table emptied by hand gets its empty record back first.
  mesh.clipRecords.clear();
  // ClipRecordsChanged() is not called here, so interning must cope with the emptied table by
  // itself. Index 0 belongs to the empty record, hence 1 for this one.
  EXPECT_EQ(mesh.InternClipRecord(one), 1);
  EXPECT_TRUE(mesh.clipRecords[0].SameAs(empty));
}

// Interning looks records up by hash: equal floats of either zero sign match, records
// changed in place are found as they are now, and many distinct records keep their order.
TEST(UIMesh, InterningFindsRecordsByValueWhateverTheirNumber)
{
  UIMesh mesh;
  UIClipRecord zero;
  zero.count = 1;
  zero.shapes[0] = Rounded(0.0f, 3);
  UIClipRecord negativeZero = zero;
  // Equal to 0.0f by value but different in its bits, so a hash taken over the raw bytes would
  // miss the match.
  negativeZero.shapes[0].bounds.x = -0.0f;
  EXPECT_EQ(mesh.InternClipRecord(zero), 1);
  EXPECT_EQ(mesh.InternClipRecord(negativeZero), 1);

  for (int i = 0; i < 3000; ++i) {
    UIClipRecord r = zero;
    r.shapes[0] = Rounded(float(i + 1), 2);
    // Indices 0 and 1 are taken by the empty record and the zero record, so i = 0 gets 2 and i =
    // 2999 gets 3001, which makes 3002 records.
    ASSERT_EQ(mesh.InternClipRecord(r), uint16_t(i + 2));
  }
  // Looks up in another order than the insertion; the unchanged size afterwards shows that nothing
  // was appended.
  for (int i = 2999; i >= 0; i -= 7) {
    UIClipRecord r = zero;
    r.shapes[0] = Rounded(float(i + 1), 2);
    ASSERT_EQ(mesh.InternClipRecord(r), uint16_t(i + 2));
  }
  EXPECT_EQ(mesh.clipRecords.size(), 3002u);

  // Moved in place (as a transformed draw list moves them): found at their new value.
  for (UIClipRecord& r : mesh.clipRecords)
    if (r.count) r.shapes[0].bounds.x += 10000.0f;
  // Needed after any edit of stored records and before the next interning, because hashes of the
  // old values no longer fit. The record made with x = 1 now has 10001 and must still be found at
  // index 2.
  mesh.ClipRecordsChanged();
  UIClipRecord moved = zero;
  moved.shapes[0] = Rounded(10001.0f, 2);
  EXPECT_EQ(mesh.InternClipRecord(moved), 2);
  EXPECT_EQ(mesh.clipRecords.size(), 3002u);
}

TEST(UIMesh, AFullTableDrawsUnclippedSilently)
{
  UIMesh mesh;
  UIClipRecord r;
  r.count = 1;
  r.shapes[0] = Rounded(0, 1);
  // Filled directly: interning them one by one is a quadratic search.
  for (size_t i = 1; i < UIMesh::kMaxClipRecords; ++i) {
    // x equals the record's index, so the lookup of 65534 further down must return 65534. Floats
    // hold these whole numbers exactly, so all records stay distinct.
    r.shapes[0].bounds.x = static_cast<float>(i);
    mesh.clipRecords.push_back(r);
  }
  ASSERT_EQ(mesh.clipRecords.size(), 65535u);
  test::LogCapture log;
  r.shapes[0].bounds.x = -1.0f;
  // With no room left the result is 0, the empty record, and the table does not grow. A second new
  // value must behave the same.
  EXPECT_EQ(mesh.InternClipRecord(r), 0);
  r.shapes[0].bounds.x = -2.0f;
  EXPECT_EQ(mesh.InternClipRecord(r), 0);
  EXPECT_EQ(mesh.clipRecords.size(), 65535u);
  EXPECT_TRUE(log.Texts().empty());
  // Records already in the table are still found.
  r.shapes[0].bounds.x = 65534.0f;
  EXPECT_EQ(mesh.InternClipRecord(r), 65534);
  mesh.Clear();
  r.shapes[0].bounds.x = -1.0f;
  // The value refused above now gets a real index, since Clear() made room again.
  EXPECT_EQ(mesh.InternClipRecord(r), 1);
}

TEST(UIMesh, TheClipStackRecordTakesUpToFourRoundedShapesInnermostFirst)
{
  struct Case { const char* name; std::vector<float> radii; std::vector<float> taken; };
  // Each stack entry is named by its x (its position, 1 outermost); radius 0 = rectangular.
  const Case cases[] = {
      {"six rounded: the four innermost", {2, 2, 2, 2, 2, 2}, {6, 5, 4, 3}},
      {"rectangles are skipped", {2, 0, 2, 0, 0, 2}, {6, 3, 1}},
      {"all rectangles intern to 0", {0, 0, 0}, {}},
      {"an empty stack is 0", {}, {}},
      {"one rounded corner is rounded", {0, 0.5f}, {2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UIMesh mesh;
    for (size_t i = 0; i < c.radii.size(); ++i) {
      UIClipShape s = Rounded(static_cast<float>(i + 1), 0.0f);
      // One corner alone is set and radii2 stays zero, which must be enough to count as rounded.
      // For radii 2, 0, 2, 0, 0, 2 the rounded entries are 1, 3 and 6, taken from the top of the
      // stack as 6, 3, 1.
      s.radii.w = c.radii[i];
      mesh.clipStack.push_back(s);
    }
    const uint16_t index = mesh.InternClipStack();
    if (c.taken.empty()) {
      EXPECT_EQ(index, 0);
      // A stack without rounded shapes must not append a record either.
      EXPECT_EQ(mesh.clipRecords.size(), 1u);
      continue;
    }
    ASSERT_EQ(index, 1);
    const UIClipRecord& r = mesh.clipRecords[1];
    ASSERT_EQ(r.count, static_cast<int32_t>(c.taken.size()));
    for (size_t k = 0; k < c.taken.size(); ++k) EXPECT_EQ(r.shapes[k].bounds.x, c.taken[k]) << k;
    // Interning does not compare slots past the count, so leftovers there would go unnoticed
    // without this check.
    for (size_t k = c.taken.size(); k < 4; ++k) EXPECT_TRUE(r.shapes[k].SameAs(UIClipShape{})) << k;
    EXPECT_FALSE(r.hasTransform);
    EXPECT_EQ(mesh.InternClipStack(), 1); // the same stack again shares the record
  }
}

TEST(UIMesh, MemoryUsageCountsCommandsAndScissors)
{
  UIMesh mesh;
  mesh.commands.reserve(10);
  mesh.scissorStack.reserve(3);
  // Both vectors are empty, so the sum must follow capacity, not size. It is read back because
  // reserve may allocate more than asked. The 16 and 24 are bytes per scissor and per command, and
  // change with those types.
  EXPECT_EQ(mesh.GetMemoryUsage(),
            sizeof(UIMesh) + 16 * mesh.scissorStack.capacity() + 24 * mesh.commands.capacity());
}

} // namespace
} // namespace ke::ui
