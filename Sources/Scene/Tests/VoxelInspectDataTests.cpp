// The read-only "VoxelInspectData" script class: fresh copies on every call.
#include "ScriptApiTestUtil.h"

#include "Scene/VoxelInspectData.h"

namespace ke::scene::test {
namespace {

using VoxelInspectDataTest = ScriptApiTest;

TEST_F(VoxelInspectDataTest, ReadOnlyMembersAndFreshTables)
{
  // The binding check hands back a list of problems, so an empty vector is the passing result.
  EXPECT_EQ(CheckBindingDocs(L), std::vector<std::string>{});
  VoxelInspectData d;
  // 7.8125 is 125/16, which a float holds exactly, so the script's == against a double literal
  // holds; the 0.5 alpha below works the same way.
  d.voxelSize = 7.8125f;
  d.header = "Rock";
  d.headerPos = {1, 2, 3};
  d.texts = {"granite", "basalt"};
  d.positions = {{4, 5, 6}, {7, 8, 9}};
  d.colors = {{1, 0, 0, 1}, {0, 0, 1, 0.5f}};
  lb::Push(L, d);
  lua_setglobal(L, "d");
  // A default-built object covers the empty case: tables of length 0, an empty header and a zero
  // position.
  lb::Push(L, VoxelInspectData{});
  lua_setglobal(L, "empty");
  // The script edits the tables it was given (drops a[1], sets p[1].x to 100), then fetches again
  // and must still see 2 colours and x == 4.
  EXPECT_EQ(Run("assert(VoxelInspectData.ketype == 612 and d.voxelSize == 7.8125 and d.header == 'Rock')\n"
                "assert(d.headerPos.y == 2)\n"
                "local t = d:GetTexts(); assert(#t == 2 and t[1] == 'granite' and t[2] == 'basalt')\n"
                "local p = d:GetPositions(); assert(#p == 2 and p[2].z == 9)\n"
                "local a, b = d:GetColors(), d:GetColors()\n"
                "assert(a ~= b and #a == 2 and a[2].b == b[2].b and a[2].a == 0.5)\n"
                "a[1] = nil; p[1].x = 100; t[1] = 'x'\n"
                "assert(#d:GetColors() == 2 and d:GetPositions()[1].x == 4 and d:GetTexts()[1] == 'granite')\n"
                "assert(#empty:GetTexts() == 0 and #empty:GetPositions() == 0 and #empty:GetColors() == 0)\n"
                "assert(empty.header == '' and empty.headerPos.x == 0)"),
            "");
  // Run returns an error text on failure, so each of these scripts must give a non-empty one.
  for (const char* code : {"d.header = 'changed'", "d.voxelSize = 1", "VoxelInspectData.new()"})
    EXPECT_NE(Run(code), "") << code;
  // A rejected write must also leave the object as it was.
  EXPECT_EQ(Run("assert(d.header == 'Rock' and d.voxelSize == 7.8125)"), "");
}

} // namespace
} // namespace ke::scene::test
