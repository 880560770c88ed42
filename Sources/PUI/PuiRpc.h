// ke::ui::PuiRpc: the argument bytes of the remote calls between a window's client half and
// its server half. Values travel as their engine type id and registered binary body; script
// tables entry by entry, with a reference (the table's path) for a table met again within
// one argument. The encoder runs in both sides' RPC functions, the decoder in both sides'
// ReceiveRpc, in the Lua state of the receiving side.
//
// Received bytes come from a peer: reads throw at the end of the bytes, a value count is
// never used to reserve, table size hints are clamped to the bytes left, nesting stops at
// kMaxDepth tables, and component, prefab and variable records are refused from a client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct lua_State;

namespace ke {
class XFile;
namespace lb {
class Object;
}
} // namespace ke

namespace ke::ui {

class PuiRpc
{
public:
  // Nesting deeper than this many tables raises on both sides.
  static constexpr int kMaxDepth = 32;
  // One call carries at most this many arguments; a longer list is refused whole on both
  // sides (a peer's count must never size a push onto the receiver's Lua stack).
  static constexpr uint32_t kMaxArgs = 256;

  // Who sent the bytes being decoded: only the server may send component, prefab and
  // variable records.
  enum class Sender : uint8_t { Client, Server };

  // Encodes stack slots skip+1 .. top of L (a C function's arguments) and appends the
  // argument list to out; the number of values written. Nothing is written for none.
  // Throws std::runtime_error for a value that cannot travel; the stack is left as it was.
  static uint32_t EncodeArgs(lua_State* L, int skip, XFile& out);
  // Decodes an argument list at in.readPos into values of L, appended to out in order.
  // Throws std::runtime_error on bad bytes; out and the stack are then left as they were.
  static void DecodeArgs(lua_State* L, std::vector<lb::Object>& out, XFile& in, Sender sender = Sender::Client);
  // True exactly for the engine type ids that may travel.
  static bool IsSupportedType(uint16_t type);
  // True for the ids a client may send (the supported ones but the scene records).
  static bool IsClientType(uint16_t type);

  // Pushes one value read at in.readPos onto L. Its path is the segment under the table
  // node `parent` of the argument's table map (ReadMap::kNone for the argument itself);
  // DecodeArgs starts one map per argument.
  struct ReadMap;
  static void ReadValue(lua_State* L, XFile& in, Sender sender, ReadMap& map, uint32_t parent,
                        const std::string& segment, int depth = 0);
};

} // namespace ke::ui
