// One window RPC round trip through both halves over loopback TCP: the client object's
// RPC with a 100-byte argument list, the UI manager's queue, chunk 20 in a UI message,
// the server's chunk reader, the twin's function (which calls back with the same
// arguments), its outgoing queue, chunk 20 back and the client object's function.
// Against the plain peer: the same request message sent over the same kind of socket and
// echoed back unread. Both replies are compared with the request before anything is
// timed: the twin's answer carries the same window, name and argument bytes.
#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Core/Script/AnyVar.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/XFile.h"
#include "PUI/Manager/UI.h"
#include "PUI/PUIServerContext.h"
#include "PUI/PuiRpc.h"
#include "PUI/Widget/UITypes.h"
#include "PUI/Widget/Widget.h"
#include "Studio/Client/Common/UIStreamMessage.h"
#include "BenchSetup.h"

#include <benchmark/benchmark.h>
#include <lua.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace {

using namespace ke;
using namespace ke::studio;
namespace fs = std::filesystem;

constexpr size_t kArgumentBytes = 100;

constexpr const char* kTwin = R"lua(
local W = { serverRpc = true }
-- The server appends the client id: answered with the arguments before it.
function W:Echo(...) local a = table.pack(...) self:RPC('Echo', table.unpack(a, 1, a.n - 1)) end
return W
)lua";

[[noreturn]] void Fail(const char* what)
{
  std::fprintf(stderr, "ServerWindowRpcBench: %s\n", what);
  std::abort();
}

// A connected loopback pair with Nagle off on both ends.
struct SocketPair
{
  int a = -1, b = -1;
  SocketPair()
  {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      Fail("listen");
    a = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("connect");
    b = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(b, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~SocketPair()
  {
    ::close(a);
    ::close(b);
  }
};

// Length-prefixed messages, as a stream's framing would carry them.
void SendMessage(int fd, const std::string& bytes)
{
  std::string frame(4, '\0');
  const uint32_t n = static_cast<uint32_t>(bytes.size());
  std::memcpy(frame.data(), &n, 4);
  frame += bytes;
  for (size_t off = 0; off < frame.size();) {
    const ssize_t w = ::send(fd, frame.data() + off, frame.size() - off, MSG_NOSIGNAL);
    if (w <= 0) Fail("send");
    off += static_cast<size_t>(w);
  }
}

void ReadExact(int fd, char* out, size_t n)
{
  while (n > 0) {
    const ssize_t r = ::recv(fd, out, n, 0);
    if (r <= 0) Fail("recv");
    out += r;
    n -= static_cast<size_t>(r);
  }
}

std::string ReceiveMessage(int fd)
{
  uint32_t n = 0;
  ReadExact(fd, reinterpret_cast<char*>(&n), 4);
  std::string bytes(n, '\0');
  ReadExact(fd, bytes.data(), n);
  return bytes;
}

struct World
{
  fs::path root;
  LuaState clientLua{false, nullptr};
  LuaState serverLua{false, nullptr};
  std::unique_ptr<ui::UI> ui;
  ui::Window* window = nullptr;
  ui::PUIServerContext twins;
  SocketPair sockets;
  std::string request;   // the client's first message, for the comparisons
  std::string lastReply; // the last message the server sent back
  bool inCharge = false;

  World()
  {
    bench::RegisterTypesOnce();
    std::string tmpl = (fs::temp_directory_path() / "ke-bench-rpc-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) Fail("temp folder");
    root = tmpl;
    fs::create_directories(root / "Plexa/UI");
    fs::create_directories(root / "ScriptSys");
    std::ofstream(root / "Plexa/UI/Twin.lua", std::ios::binary) << kTwin;
    Assets::Get().AddSource((root / "Plexa").string(), "Plexa-Server", false, false, true, true);
    if (!clientLua.OpenLua(FilePath(root / "Plexa"), FilePath(root / "ScriptSys")) ||
        !serverLua.OpenLua(FilePath(root / "Plexa"), FilePath(root / "ScriptSys")))
      Fail("Lua");
    lua_State* L = clientLua.GetL();
    ui::UI::LuaReg(L, true);
    ui = std::make_unique<ui::UI>(&clientLua);
    // The first manager of a process stays the widgets' host: a client made by an
    // earlier benchmark of this binary would take this window's calls.
    inCharge = ui::g_UI == ui.get();
    if (!inCharge) return;
    window = ui->CreateWindow("RpcWindow");
    window->windowId = Guid::Generate();
    if (luaL_dostring(L, "local C = {} function C:Echo(...) replies = (replies or 0) + 1 end return C") != LUA_OK)
      Fail("client object");
    ui::GetUIHost().SetClientRpc(L, lua_gettop(L), window->windowId);
    window->obj = std::make_unique<lb::Object>(L, -1);
    lua_setglobal(L, "win");
    // A string whose argument list encodes to exactly 100 bytes.
    for (size_t n = 0; n < kArgumentBytes; ++n) {
      lua_pushlstring(L, std::string(n, 'x').c_str(), n);
      lua_setglobal(L, "payload");
      lua_getglobal(L, "payload");
      XFile out;
      ui::PuiRpc::EncodeArgs(L, lua_gettop(L) - 1, out);
      lua_pop(L, 1);
      if (out.data.size() == kArgumentBytes) break;
    }
    twins.SetLuaState(&serverLua);
    std::shared_ptr<Asset> twin = Assets::Get().GetAssetByPath((root / "Plexa/UI/Twin.lua").string());
    twins.mFindAsset = [twin](AssetLink&) { return twin; };
    twins.OpenWindow(window->windowId, AssetLink("LuaFile"));
    if (twins.GetWindows().size() != 1) Fail("twin");
  }
  ~World()
  {
    twins.Reset();
    if (window) window->obj.reset();
    ui.reset();
    clientLua.CloseLua();
    serverLua.CloseLua();
    Assets::Get().RemoveAllSources();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string ClientMessage()
  {
    if (luaL_dostring(clientLua.GetL(), "win:RPC('Echo', payload)") != LUA_OK) Fail("client RPC");
    XFile message;
    BeginUIMessage(message);
    for (ui::PuiRpcMessage& m : ui->ServerWindowQueues().TakeServerWindowMessages())
      WriteChunk(message, ChunkDirection::ToServer, UIBufferChunk::PUIRpc,
                 ChunkFields{m.windowId, std::move(m.function), ChunkBytes{std::string(m.bytes.begin(), m.bytes.end())}});
    return message.data;
  }

  // One round trip through both halves; the client object's Echo has run when it returns.
  void RoundTrip()
  {
    SendMessage(sockets.a, ClientMessage());
    // Server: read the client's message, run the twin, answer with its queue.
    XFile in;
    in.data = ReceiveMessage(sockets.b);
    in.readPos = kMessagePrefixSize;
    ReadChunks(in, ChunkDirection::ToServer, [&](uint16_t, ChunkFields& f) {
      const std::string& bytes = std::get<ChunkBytes>(f.at(2)).bytes;
      twins.ReceiveRpc(std::get<Guid>(f.at(0)), std::get<std::string>(f.at(1)),
                       std::vector<uint8_t>(bytes.begin(), bytes.end()), 7);
    });
    XFile out;
    BeginUIMessage(out);
    for (ui::PuiRpcMessage& m : twins.PopOutgoing())
      WriteChunk(out, ChunkDirection::ToClient, UIBufferChunk::PUIRpc,
                 ChunkFields{m.windowId, std::move(m.function), ChunkBytes{std::string(m.bytes.begin(), m.bytes.end())}});
    lastReply = out.data;
    SendMessage(sockets.b, out.data);
    // Client: read the answer into the window's object.
    XFile back;
    back.data = ReceiveMessage(sockets.a);
    back.readPos = kMessagePrefixSize;
    ReadChunks(back, ChunkDirection::ToClient, [&](uint16_t, ChunkFields& f) {
      const std::string& bytes = std::get<ChunkBytes>(f.at(2)).bytes;
      ui->ReceiveRpc(std::get<Guid>(f.at(0)), std::get<std::string>(f.at(1)),
                     std::vector<uint8_t>(bytes.begin(), bytes.end()));
    });
  }

  void EchoRoundTrip(const std::string& message)
  {
    SendMessage(sockets.a, message);
    const std::string got = ReceiveMessage(sockets.b);
    SendMessage(sockets.b, got);
    lastReply = ReceiveMessage(sockets.a);
  }

  int64_t Replies()
  {
    lua_getglobal(clientLua.GetL(), "replies");
    const int64_t n = lua_tointeger(clientLua.GetL(), -1);
    lua_pop(clientLua.GetL(), 1);
    return n;
  }
};

World& GetWorld()
{
  static World world;
  static bool checked = false;
  if (!checked && world.inCharge) {
    checked = true;
    // The same replies first: the twin answers with the request's own chunk, and the
    // echo peer hands back the request unchanged.
    world.request = world.ClientMessage();
    world.RoundTrip();
    if (world.Replies() != 1) Fail("the client object got no answer");
    if (world.lastReply != world.request) Fail("the twin's answer differs from the request");
    world.EchoRoundTrip(world.request);
    if (world.lastReply != world.request) Fail("the echo differs from the request");
    XFile probe;
    probe.data = world.request;
    probe.readPos = kMessagePrefixSize;
    ReadChunks(probe, ChunkDirection::ToServer, [](uint16_t, ChunkFields& f) {
      if (std::get<ChunkBytes>(f.at(2)).bytes.size() != kArgumentBytes) Fail("the argument list is not 100 bytes");
    });
  }
  return world;
}

void BM_ServerWindowRpcRoundTrip(benchmark::State& state)
{
  World& world = GetWorld();
  if (!world.inCharge) {
    state.SkipWithError("another UI manager of this process takes the RPCs: run it alone "
                        "(--benchmark_filter='ServerWindowRpc|RawSocketEcho')");
    return;
  }
  for (auto _ : state) world.RoundTrip();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ServerWindowRpcRoundTrip);

void BM_RawSocketEcho(benchmark::State& state)
{
  World& world = GetWorld();
  if (!world.inCharge) {
    state.SkipWithError("another UI manager of this process takes the RPCs: run it alone "
                        "(--benchmark_filter='ServerWindowRpc|RawSocketEcho')");
    return;
  }
  for (auto _ : state) world.EchoRoundTrip(world.request);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RawSocketEcho);

} // namespace
