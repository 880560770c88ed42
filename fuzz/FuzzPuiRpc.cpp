// Window remote-call argument bytes as a peer sends them (`ke::ui::PuiRpc::DecodeArgs`), the
// first byte's bit 0 choosing the sender (clear: a client, set: the server). A refusal
// leaves the stack as it was; decoded values encode to bytes that decode and encode again
// (to the same bytes when the list holds no table).
#include "FuzzCommon.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaMath.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "PUI/PuiRpc.h"

#include <lua.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct Env
{
  Env()
  {
    ke::fuzz::EnsureTypes();
    KETypeFillLuaHandlers();
    L = state.L();
    ke::lb::OpenLibraries(L, {ke::lb::Lib::Base});
    // Every math value the codec carries has its class, as in a studio's state: an
    // unregistered one decodes to a bare block that cannot be written again.
    LuaReg_Vec2(L);
    LuaReg_Vec3(L);
    LuaReg_Vec4(L);
    LuaReg_Mat3f(L);
    LuaReg_Mat4f(L);
    LuaReg_Quatf(L);
    ke::LuaReg_Color(L);
    ke::LuaReg_Rect(L);
    ke::LuaReg_Range(L);
  }
  ke::lb::State state;
  lua_State* L = nullptr;
};

std::string Encoded(lua_State* L, const std::vector<ke::lb::Object>& values)
{
  lua_settop(L, 0);
  for (const ke::lb::Object& v : values) v.Push(L);
  ke::XFile out;
  ke::ui::PuiRpc::EncodeArgs(L, 0, out);
  lua_settop(L, 0);
  return out.data;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  static Env env;
  if (size == 0) return 0;
  lua_State* L = env.L;
  const auto sender = (data[0] & 1) ? ke::ui::PuiRpc::Sender::Server : ke::ui::PuiRpc::Sender::Client;
  ke::XFile in(data + 1, size - 1);
  std::vector<ke::lb::Object> values;
  lua_settop(L, 0);
  try {
    ke::ui::PuiRpc::DecodeArgs(L, values, in, sender);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(lua_gettop(L) == 0 && values.empty(), "a refusal left values behind");
    return 0;
  }
  ke::fuzz::Require(lua_gettop(L) == 0, "decoding changed the stack");
  std::string once;
  try {
    once = Encoded(L, values);
  } catch (const std::runtime_error& e) {
    // The double-precision vectors travel but have no script class: they arrive as bare
    // blocks, which the encoder refuses cleanly instead of sending again.
    ke::fuzz::Require(std::string(e.what()) == "Unsupported PUI RPC type: LuaTable", "a decoded value cannot travel");
    lua_settop(L, 0);
    return 0;
  }
  ke::XFile again(once.data(), once.size());
  std::vector<ke::lb::Object> reread;
  ke::ui::PuiRpc::DecodeArgs(L, reread, again, ke::ui::PuiRpc::Sender::Server);
  ke::fuzz::Require(reread.size() == values.size(), "the re-encoded list has another count");
  // Entries travel in table order, which depends on how each table grew (its size hints,
  // integer keys in the array or the hash part), and a reference resolves to the first
  // table met under its path (the string key "1" and the integer 1 share one), so rounds
  // of a list with tables may order, reference or copy tables otherwise; they must
  // encode and decode again. A list without tables must keep its bytes.
  const std::string twice = Encoded(L, reread);
  ke::XFile third(twice.data(), twice.size());
  std::vector<ke::lb::Object> rereadAgain;
  ke::ui::PuiRpc::DecodeArgs(L, rereadAgain, third, ke::ui::PuiRpc::Sender::Server);
  ke::fuzz::Require(rereadAgain.size() == values.size(), "the third round has another count");
  if (once.find(std::string("\x85\x00", 2)) == std::string::npos)
    ke::fuzz::Require(twice == once, "a second round changed the bytes");
  lua_gc(L, LUA_GCCOLLECT, 0);
  return 0;
}
