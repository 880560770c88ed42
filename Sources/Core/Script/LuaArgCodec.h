// The bytes of script remote-call arguments, as window scripts and scene scripts both send
// them: a value count (one byte, or 0xFF and four), then each value as its engine type id
// and body. Plain values have fixed bodies; a plain table goes entry by entry (a key kind,
// integer keys up to 255 in one byte, the value) up to a zero byte, and a table met again
// within one argument goes as a reference to the path it was first written at. The
// engine values each side lets travel, the path segment of a string key and the error
// texts are the caller's (LuaArgWriter's hooks); the readers share the plain values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

struct lua_State;

namespace ke {

class XFile;

namespace luaarg {
inline constexpr uint16_t kFloat = 1, kInt64 = 6, kBool = 11, kString = 12;
inline constexpr uint16_t kTable = 133, kTableRef = 134, kNil = 135;
inline constexpr uint8_t kKeyEnd = 0, kKeySmall = 1, kKeyInt = 2, kKeyString = 3;
} // namespace luaarg

class LuaArgWriter
{
public:
  // errorPrefix opens the writer's own error texts ("<prefix>: tables nested deeper than
  // N levels"); saturateCounts writes a table's entry counts past 0xFFFF as 0xFFFF instead
  // of their low 16 bits (the counts are only the reader's size hints).
  LuaArgWriter(std::string errorPrefix, uint32_t maxArgs, int maxDepth, bool saturateCounts);
  virtual ~LuaArgWriter() = default;

  // Writes the values at stack slots first..top of L after their count and appends them
  // to out; the number written, 0 (nothing written) for none. Throws std::runtime_error
  // for a value that cannot travel, with out and the stack as they were.
  uint32_t WriteArgs(lua_State* L, int first, XFile& out);

protected:
  // Throws the refusal of the value at index, of a Lua type that never travels
  // (a function, a thread, a light userdata).
  [[noreturn]] virtual void RefuseLuaValue(lua_State* L, int index) const = 0;
  // A table or full userdata whose engine type is `type`: writes it (type id and body)
  // and returns true, or returns false for a plain table, which the writer then writes by
  // its entries; throws when it cannot travel.
  virtual bool WriteTyped(lua_State* L, int index, uint16_t type, XFile& out) const = 0;
  // The path segment of a string key in a table reference.
  virtual std::string KeySegment(std::string_view key) const { return std::string(key); }
  // The error text for a table key that is neither an integer nor a string (the key on
  // top of the stack, below its value).
  virtual std::string BadKeyText(lua_State* L) const = 0;

  const std::string& ErrorPrefix() const { return mErrorPrefix; }

private:
  // One argument's tables: identities already written with their paths, and every path
  // a table claimed (a later table under a claimed path is written in full wherever it
  // is met, as the reader would resolve the path to the first).
  struct Tables
  {
    std::unordered_map<const void*, std::string> written;
    std::unordered_set<std::string> paths;
  };
  void Value(lua_State* L, int index, XFile& out, const std::string& path, Tables& tables, int depth) const;
  void Table(lua_State* L, int index, XFile& out, const std::string& path, Tables& tables, int depth) const;

  std::string mErrorPrefix;
  uint32_t mMaxArgs;
  int mMaxDepth;
  bool mSaturateCounts;
};

// Pushes the plain value of type id `tag` read from in (nil, bool, string and the numbers
// 1 to 10) and returns true; false, reading nothing, for any other tag.
bool PushPlainLuaArg(lua_State* L, uint16_t tag, XFile& in);

} // namespace ke
