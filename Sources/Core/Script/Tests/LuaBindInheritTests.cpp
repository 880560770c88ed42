// Write-only properties, members found through a base class (also after they have been
// remembered, and shadowed by the class's own), and the documentation check's view of
// inherited members.
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace lb = ke::lb;

namespace {

struct Shape
{
  virtual ~Shape() = default;
  int sides = 0;
  // Lua can set this through "secret" but never read it, so the test checks it from C++.
  int hidden = 0;
};
struct Square : Shape
{
  int colour = 0;
};

class LuaBindInherit : public ::testing::Test
{
protected:
  void SetUp() override
  {
    lb::OpenLibraries(S, {lb::Lib::Base});
    L = S.L();
    ke::LuaDocClass::LuaDocBegin();
    lb::Usertype<Shape> shape(L, "Shape");
    // The four members cover read and write, write-only, read-only and function access, all later
    // reached through a Square.
    shape.Prop("sides", &Shape::sides)
      .WriteOnly("secret", +[](Shape& s, int v) { s.hidden = v; })
      .Readonly("kind", +[](Shape&) { return std::string("shape"); })
      .Fn("Name", +[](Shape&) { return std::string("shape"); });
    lb::Usertype<Square> square(L, "Square");
    // Name is bound on both classes with different results, which shows whether the derived one
    // wins.
    square.Base<Shape>().Prop("colour", &Square::colour).Fn("Name", +[](Square&) { return std::string("square"); });
    sq = std::make_shared<Square>();
    // The Lua value shares the object with sq, so the test can see in C++ what scripts wrote.
    lb::Push(L, std::static_pointer_cast<Square>(sq));
    lua_setglobal(L, "s");
  }
  void TearDown() override
  {
    // The global must go first: while it still refers to the object, the collection below cannot
    // release Lua's share of it.
    lua_pushnil(L);
    lua_setglobal(L, "s");
    lua_gc(L, LUA_GCCOLLECT);
    ke::LuaDocClass::LuaDocBegin();
  }
  std::string Run(const std::string& code)
  {
    lb::ProtectedResult r = lb::RunText(L, code, "=test", {});
    return r.Valid() ? std::string() : r.ErrorMessage();
  }

  lb::State S;
  lua_State* L = nullptr;
  std::shared_ptr<Square> sq;
};

TEST_F(LuaBindInherit, WriteOnlyAndInheritedMembers)
{
  // The cases run in order on the same object, so their writes add up. An empty error means the
  // code must succeed; other texts need only appear somewhere in the message.
  static const struct
  {
    const char* code;
    const char* error;
  } cases[] = {
    {"s.secret = 7", ""},
    {"return s.secret", "sol: cannot read from a writeonly property"},
    {"s.kind = 'x'", "sol: cannot write to a readonly property"},
    // Twice each: the second lookup goes through the remembered member.
    {"s.sides = 4; s.sides = s.sides + 1; assert(s.sides == 5 and s.kind == 'shape' and s.kind == 'shape')", ""},
    {"assert(s:Name() == 'square' and s:Name() == 'square')", ""}, // the class's own wins
    {"s.nothing = 1", "sol: cannot set (new_index) into this object"},
    {"assert(s.nothing == nil and s.nothing == nil)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string error = Run(c.code);
    if (*c.error) EXPECT_NE(error.find(c.error), std::string::npos) << error;
    else EXPECT_EQ(error, "");
  }
  EXPECT_EQ(sq->hidden, 7);
  // Set to 4 and then raised by 1 through the inherited property, so both writes reached the C++
  // object.
  EXPECT_EQ(sq->sides, 5);
}

TEST_F(LuaBindInherit, DerivedRecordsMayDocumentInheritedMembers)
{
  // This record covers all four members bound on Shape, so the base class adds no findings of its
  // own to either check.
  ke::LuaDocClass("Shape", true, true, false)
    .AddProperties({{"sides : int", "."}, {"secret : int", "."}, {"kind : string : readonly", "."}})
    .AddFunctions({{"Name", {}, {"string"}, "."}})
    .Register(L);
  // The derived record documents one inherited member, not the others; both are fine.
  ke::LuaDocClass("Square", true, true, false)
    .AddProperties({{"colour : int", "."}, {"sides : int", "."}})
    .AddFunctions({{"Name", {}, {"string"}, "."}})
    .Register(L);
  EXPECT_EQ(ke::CheckBindingDocs(L), std::vector<std::string>{});
  // This record takes the place of the earlier Square one, so colour and Name count as
  // undocumented again. The inherited sides is missing from it too but is not reported, because
  // Shape documents it.
  ke::LuaDocClass("Square", true, true, false).AddProperties({{"corners : int", "."}}).Register(L);
  // The whole list is compared, so the order matters as well: both property findings come before
  // the function.
  EXPECT_EQ(ke::CheckBindingDocs(L),
            (std::vector<std::string>{"Square: property 'colour' is bound but not documented",
                                      "Square: property 'corners' is documented but not bound",
                                      "Square: function 'Name' is bound but not documented"}));
}

} // namespace
