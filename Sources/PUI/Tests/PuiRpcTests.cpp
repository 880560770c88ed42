// Window remote-call arguments: the bytes of values and tables, the path references, the
// refusals of both directions, and a second decoder written apart from this one.
#include "PUI/PuiRpc.h"

#include "Core/KEType.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace ke::ui {
namespace {

// Two lower-case digits per byte with single spaces between. The unsigned char matters: a negative
// char would index before the digits.
std::string Hex(const std::string& bytes)
{
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Reverses Hex. Spaces are skipped, a single digit left at the end is dropped, and text that is
// not hexadecimal makes stoi throw.
std::string Unhex(const std::string& text)
{
  std::string out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so each one starts with its own Lua state and no
// globals left from another.
class PuiRpcTest : public ::testing::Test
{
protected:
  static void SetUpTestSuite()
  {
    static std::once_flag once;
    // Suite setup can run more than once in a process, for instance when tests are repeated, and
    // call_once keeps the registration to the first time.
    std::call_once(once, [] {
      render::test::EnsureResourceTypes();
      KETypeFillLuaHandlers();
    });
  }
  void SetUp() override
  {
    L = state.L();
    // The coroutine library is not listed, which is why the refusal case that wants a coroutine
    // falls back to print.
    lb::OpenLibraries(L, {lb::Lib::Base, lb::Lib::String, lb::Lib::Math, lb::Lib::Table});
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
  }

  // The values the chunk returns, encoded into bytes; the error text when encoding raises.
  std::string Encode(const std::string& chunk, std::string& bytes, uint32_t* count = nullptr)
  {
    // EncodeArgs runs with skip 0 and takes the whole stack, so nothing but the chunk's return
    // values may be on it.
    lua_settop(L, 0);
    EXPECT_EQ(luaL_dostring(L, chunk.c_str()), 0) << lua_tostring(L, -1);
    const int top = lua_gettop(L);
    XFile out;
    std::string error;
    try {
      const uint32_t n = PuiRpc::EncodeArgs(L, 0, out);
      if (count) *count = n;
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Checked after success and after a throw alike: encoding must leave the arguments where they
    // were.
    EXPECT_EQ(lua_gettop(L), top);
    // Copied even after an error, so a test can see that a refused call wrote nothing.
    bytes = out.data;
    lua_settop(L, 0);
    return error;
  }
  // Decodes bytes into the global list "got"; the error text when decoding raises.
  std::string Decode(const std::string& bytes, PuiRpc::Sender sender = PuiRpc::Sender::Client)
  {
    lua_settop(L, 0);
    XFile in(bytes.data(), bytes.size());
    std::vector<lb::Object> values;
    std::string error;
    try {
      PuiRpc::DecodeArgs(L, values, in, sender);
    } catch (const std::exception& e) {
      error = e.what();
      // The list was empty before the call, so a failure halfway must not leave the values already
      // decoded in it.
      EXPECT_TRUE(values.empty());
    }
    // Decoded values live in the Object list, not on the stack, on both outcomes.
    EXPECT_EQ(lua_gettop(L), 0);
    lua_createtable(L, static_cast<int>(values.size()), 0);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i].Push(L);
      // Pops the pushed value and stores it under a one-based index; a nil leaves a hole in the
      // list.
      lua_rawseti(L, -2, static_cast<lua_Integer>(i + 1));
    }
    lua_setglobal(L, "got");
    // The length of "got" is not reliable when it holds nils, so the number of values gets its own
    // global.
    lua_pushinteger(L, static_cast<lua_Integer>(values.size()));
    lua_setglobal(L, "count");
    return error;
  }
  // Runs a check over "got"; the text of a failed assert.
  std::string Check(const std::string& code)
  {
    if (luaL_dostring(L, code.c_str()) == 0) return "";
    // The text belongs to Lua, so it is copied before the stack is cleared.
    std::string e = lua_tostring(L, -1);
    lua_settop(L, 0);
    return e;
  }

  lb::State state;
  lua_State* L = nullptr;
};

// A call is a count byte, then per value a 16-bit type id, low byte first, and its body. So 42 is
// 01, then 06 00, then eight bytes of integer. Floats travel in four bytes, nil has no body, and
// strings carry a length byte in these cases.
TEST_F(PuiRpcTest, ValuesHaveTheirBytes)
{
  struct Case
  {
    const char* chunk;
    const char* hex;
  };
  // A table body starts with two 16-bit counts, integer keys and then string keys, followed by
  // tagged entries and a closing 00. Tag 1 holds a one-byte key, tag 2 an eight-byte key and tag 3
  // a string: 255 still fits tag 1, while 300 and -1 need tag 2.
  static const Case cases[] = {
      {"return", ""},
      {"return 42", "01 06 00 2a 00 00 00 00 00 00 00"},
      {"return 0.1", "01 01 00 cd cc cc 3d"},
      {"return true, nil, 'ab'", "03 0b 00 01 87 00 0c 00 02 61 62"},
      {"return -1", "01 06 00 ff ff ff ff ff ff ff ff"},
      // Integer keys 1 and 2 under tag 1 in the array order, the string key under tag 3.
      {"return {10, 20}", "01 85 00 02 00 00 00 01 01 06 00 0a 00 00 00 00 00 00 00 01 02 06 00 14 00 00 00 00 00 00 00 00"},
      {"return {x = 'y'}", "01 85 00 00 00 01 00 03 01 78 0c 00 01 79 00"},
      {"return {[300] = true}", "01 85 00 01 00 00 00 02 2c 01 00 00 00 00 00 00 0b 00 01 00"},
      {"return {[-1] = true}", "01 85 00 01 00 00 00 02 ff ff ff ff ff ff ff ff 0b 00 01 00"},
      {"return {[255] = true}", "01 85 00 01 00 00 00 01 ff 0b 00 01 00"},
      // A table holding itself ends in a reference to the empty path.
      {"local t = {} t.me = t return t", "01 85 00 00 00 01 00 03 02 6d 65 86 00 00 00"},
      {"return Vec3(1, 2, 3)", "01 6d 00 00 00 80 3f 00 00 00 40 00 00 40 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    std::string bytes;
    EXPECT_EQ(Encode(c.chunk, bytes), "");
    EXPECT_EQ(Hex(bytes), c.hex);
  }
}

// Counts up to 254 take one byte. The byte ff announces a 32-bit count, so 255 itself already
// needs the long form, ff followed by ff 00 00 00.
TEST_F(PuiRpcTest, ArgumentCountsAndMixedTable)
{
  std::string bytes;
  uint32_t n = 0;
  ASSERT_EQ(Encode("local t = {} for i = 1, 254 do t[i] = i end return table.unpack(t)", bytes, &n), "");
  EXPECT_EQ(n, 254u);
  EXPECT_EQ(static_cast<uint8_t>(bytes[0]), 254);
  ASSERT_EQ(Encode("local t = {} for i = 1, 255 do t[i] = i end return table.unpack(t)", bytes, &n), "");
  EXPECT_EQ(n, 255u);
  EXPECT_EQ(Hex(bytes.substr(0, 5)), "ff ff 00 00 00");
  ASSERT_EQ(Decode(bytes), "");
  EXPECT_EQ(Check("assert(count == 255 and got[255] == 255 and math.type(got[1]) == 'integer')"), "");

  // The counts of a mixed table are patched in after its entries.
  ASSERT_EQ(Encode("return {10, 20, a = 'b'}", bytes), "");
  // After the argument count and the type id come 02 00 for the keys 1 and 2, and 01 00 for the
  // key a.
  EXPECT_EQ(Hex(bytes.substr(0, 7)), "01 85 00 02 00 01 00");
}

TEST_F(PuiRpcTest, RoundTripsKeepTypesAndShapes)
{
  struct Case
  {
    const char* chunk;
    const char* check;
  };
  // A table used twice inside one argument comes back as one table, but the same table passed as
  // two arguments comes back as two copies, since references do not reach across arguments.
  static const Case cases[] = {
      {"return", "assert(count == 0)"},
      {"return 0.1", "assert(string.format('%.15f', got[1]) == '0.100000001490116')"},
      {"return 2.0, 42", "assert(math.type(got[1]) == 'float' and got[1] == 2 and math.type(got[2]) == 'integer')"},
      {"return Vec3(1, 2.5, -3)", "local v = got[1] assert(getmetatable(v).ketype == 109 and v.x == 1 and v.y == 2.5 and v.z == -3)"},
      {"local t = {} t.me = t return t", "assert(got[1].me == got[1])"},
      {"local t = {a = {}} t.a.up = t return t", "assert(got[1].a.up == got[1])"},
      {"local s = {v = 1} return {s, s}", "assert(got[1][1] == got[1][2] and got[1][1].v == 1)"},
      {"local s = {v = 1} return s, s", "assert(got[1] ~= got[2] and got[1].v == 1 and got[2].v == 1)"},
      {"return {[300] = 'x', [-1] = 'y', [0] = 'z', [255] = 'w'}", "local t = got[1] assert(t[300] == 'x' and t[-1] == 'y' and t[0] == 'z' and t[255] == 'w')"},
      {"return {n = {m = {1, 2, {deep = true}}}}", "assert(got[1].n.m[3].deep == true and got[1].n.m[2] == 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    std::string bytes;
    ASSERT_EQ(Encode(c.chunk, bytes), "");
    ASSERT_EQ(Decode(bytes), "");
    EXPECT_EQ(Check(c.check), "");
  }
}

// Unescaped paths: the key "1" and the integer key 1 give two tables the path ".1". A
// reference to the second table must not resolve to the first.
TEST_F(PuiRpcTest, CollidingPathsKeepTheirOwnTables)
{
  // Lua does not define the order in which a table's keys are visited, so the roles of the two
  // keys are also swapped. The third chunk adds a reference to the second table from within
  // itself, and the last one collides through a dot: the key x.y and the keys x then y both give
  // ".x.y".
  static const char* chunks[] = {
      "local a, b = {name = 'a'}, {name = 'b'} return {['1'] = a, [1] = b, again = b}",
      "local a, b = {name = 'a'}, {name = 'b'} return {[1] = a, ['1'] = b, again = b}",
      "local a, b = {name = 'a'}, {name = 'b'} b.me = b return {['1'] = a, [1] = b, again = b}",
      "local a, b = {name = 'a'}, {name = 'b'} return {['x.y'] = a, x = {y = b}, again = b}",
  };
  for (const char* chunk : chunks) {
    SCOPED_TRACE(chunk);
    std::string bytes;
    ASSERT_EQ(Encode(chunk, bytes), "");
    ASSERT_EQ(Decode(bytes), "");
    // Depending on the visiting order, "again" may be met first and hold the table itself, or
    // later and hold a reference, so the check goes by the name inside. The second line lets the
    // last chunk pass, which has neither key.
    EXPECT_EQ(Check("local t = got[1] assert(t.again.name == 'b')\n"
                    "assert(t['1'] == nil or t[1] == nil or t['1'] ~= t[1])\n"
                    "if t.again.me then assert(t.again.me.name == 'b') end"),
              "");
  }
}

// Each refusal must leave the output empty, also when an earlier argument could be encoded, as the
// 1 before the table holding print.
TEST_F(PuiRpcTest, WriterRefusals)
{
  struct Case
  {
    const char* chunk;
    const char* error;
  };
  // Lua turns a float key with a whole value into an integer key, so 1.5 is needed to reach the
  // key error. The ketype case shows that the type id is taken from the metatable. The loop of 32
  // steps builds 33 tables, one more than allowed.
  static const Case cases[] = {
      {"return print", "Unsupported PUI RPC type: Invalid"},
      {"return coroutine and coroutine.create(print) or print", "Unsupported PUI RPC type: Invalid"},
      {"return {[true] = 1}", "PUI RPC: only string or integer table keys allowed"},
      {"return {[1.5] = 1}", "PUI RPC: only string or integer table keys allowed"},
      {"return 1, {f = print}", "Unsupported PUI RPC type: Invalid"},
      {"return setmetatable({}, {__index = {ketype = 901}})", "Unsupported PUI RPC type: Texture"},
      {"local t = {} local c = t for i = 1, 32 do c.n = {} c = c.n end return t", "PUI RPC: tables nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    std::string bytes;
    EXPECT_EQ(Encode(c.chunk, bytes), c.error);
    EXPECT_EQ(bytes, "");
  }
  std::string bytes;
  // The outer table and 31 inner ones make exactly kMaxDepth, the deepest nesting that still
  // passes.
  EXPECT_EQ(Encode("local t = {} local c = t for i = 1, 31 do c.n = {} c = c.n end return t", bytes), "");
}

TEST_F(PuiRpcTest, HostileBytesAreRefused)
{
  struct Case
  {
    const char* name;
    std::string bytes;
    // Server accepts the wider set of types, so most cases use it: their errors then cannot come
    // from the limits on a client. The two record cases use Client for the opposite reason.
    PuiRpc::Sender sender;
    const char* error;
  };
  std::string deep = "01";
  // Each step opens a table with one string key, n, whose value is the next table. The bytes stop
  // after the last key, so the expected message shows that the depth limit is met before the data
  // runs out.
  for (int i = 0; i < 33; ++i) deep += " 85 00 00 00 01 00 03 01 6e";
  // Both oversized counts must be refused by the cap and not by the end of the data. The size
  // hints of 65535 are the one case that succeeds: they are only hints, and the 00 after them
  // closes an empty table. The reference to .a names the very place it stands in, where no table
  // exists.
  const Case cases[] = {
      {"key tag 4", "01 85 00 00 00 00 00 04", PuiRpc::Sender::Server, "PUI RPC: unknown table key type: 4"},
      {"no end byte", "01 85 00 00 00 01 00 03 01 78 0b 00 01", PuiRpc::Sender::Server, "XFile: File data load failed."},
      {"count beyond bytes", "05 06 00 2a 00 00 00", PuiRpc::Sender::Server, "XFile: File data load failed."},
      {"count past the cap", "ff ff ff ff 7f 06 00", PuiRpc::Sender::Server, "PUI RPC: 2147483647 arguments, more than 256"},
      {"257 arguments", "ff 01 01 00 00 00 00", PuiRpc::Sender::Server, "PUI RPC: 257 arguments, more than 256"},
      {"short int", "01 06 00 2a", PuiRpc::Sender::Server, "XFile: File data load failed."},
      {"short string", "01 0c 00 09 61", PuiRpc::Sender::Server, "XFile: File data load failed."},
      {"unknown reference", "01 86 00 01 78", PuiRpc::Sender::Server, "PUI RPC: unknown table reference: x"},
      {"reference to a later path", "01 85 00 00 00 01 00 03 01 61 86 00 02 2e 61 00", PuiRpc::Sender::Server,
       "PUI RPC: unknown table reference: .a"},
      {"type 0", "01 00 00", PuiRpc::Sender::Server, "Unsupported PUI RPC type: Invalid"},
      {"UI type", "01 2e 01", PuiRpc::Sender::Server, "Unsupported PUI RPC type: Window"},
      {"id past the registry", "01 ff ff", PuiRpc::Sender::Server, "Unsupported PUI RPC type: Invalid"},
      {"huge size hints", "01 85 00 ff ff ff ff 00", PuiRpc::Sender::Server, ""},
      {"transform from a client", "01 be 02", PuiRpc::Sender::Client, "Unsupported PUI RPC type: Transform"},
      {"prefab from a client", "01 69 02", PuiRpc::Sender::Client, "Unsupported PUI RPC type: Prefab"},
      {"33 nested tables", Unhex(deep), PuiRpc::Sender::Server, "PUI RPC: tables nested deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nested case is already in raw bytes and passes through unchanged, which works because it
    // is long and holds no 0x20 byte. The other entries are hex text with spaces.
    const std::string bytes = c.bytes.find(' ') != std::string::npos || c.bytes.size() <= 2 ? Unhex(c.bytes) : c.bytes;
    EXPECT_EQ(Decode(bytes, c.sender), c.error);
  }
}

// A decoder written apart from this one, in Python, reads the encoder's bytes to the same
// text form the chunk describes.
TEST_F(PuiRpcTest, IndependentDecoderAgrees)
{
  struct Case
  {
    const char* chunk;
    const char* text;
  };
  // The expected texts are Python literals, so nil reads None. A reference prints its path, which
  // is empty for the argument itself. In the last case -2 stands before 300 although the chunk
  // lists them the other way round.
  static const Case cases[] = {
      {"return 42, 0.1, 'hi', true, nil", "[42, 0.100000001490116, 'hi', True, None]"},
      {"return {10, 20}", "[{1: 10, 2: 20}]"},
      {"local t = {} t.me = t return t", "[{'me': '<ref >'}]"},
      {"return {[300] = -1, [-2] = Vec3(1, 2, 3)}", "[{-2: ('Vec3f', 1.0, 2.0, 3.0), 300: -1}]"},
  };
  // The process id in the name keeps test processes running at the same time from overwriting each
  // other's files.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pui_rpc_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    std::string bytes;
    ASSERT_EQ(Encode(c.chunk, bytes), "");
    const auto input = dir / "args.bin";
    const auto output = dir / "args.txt";
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the script opens it.
    std::ofstream(input, std::ios::binary) << bytes;
    const std::string command = "python3 \"" KE_TEST_DATA_DIR "/pui_rpc_decode.py\" \"" + input.string() + "\" > \"" +
                                output.string() + "\"";
    // A non-zero result, such as from a missing interpreter or a script that fails, ends the test
    // here instead of comparing stale text.
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream in(output);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, c.text);
  }
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace ke::ui
