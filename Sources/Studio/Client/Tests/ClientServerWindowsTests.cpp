// The window chunks of a client's UI message, read back by an independent decoder over a
// loopback socket: the bodies of 18, 19, 20, 22 and 25, and calls travelling between a
// window's open and its close.
#include "Studio/Client/Client.h"
#include "ClientTestSupport.h"

#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/XFile.h"
#include "PUI/Manager/UI.h"
#include "Studio/Client/Common/UIStreamMessage.h"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <string>

namespace ke::studio {
namespace {

using namespace ke::studio::clienttest;

std::string Hex(const Guid& g)
{
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016" PRIx64 ":%016" PRIx64, g.second, g.first);
  return buf;
}

std::string HexBytes(const std::vector<uint8_t>& bytes)
{
  std::string s;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    s += buf;
  }
  return s;
}

// Sends each message to the decoder (u32 length, bytes; 0 ends) and gives its output.
std::string DecodeOverLoopback(const std::vector<std::string>& messages)
{
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string command =
    "python3 \"" KE_TEST_DATA_DIR "/pui_chunks_decode.py\" " + std::to_string(ntohs(addr.sin_port)) + " 2>&1";
  FILE* decoder = ::popen(command.c_str(), "r");
  EXPECT_NE(decoder, nullptr);
  const int peer = ::accept(listener, nullptr, nullptr);
  EXPECT_GE(peer, 0);
  auto send = [&](const void* p, size_t n) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const ssize_t w = ::send(peer, c, n, MSG_NOSIGNAL);
      if (w <= 0) return;
      c += w;
      n -= static_cast<size_t>(w);
    }
  };
  for (const std::string& m : messages) {
    const uint32_t n = static_cast<uint32_t>(m.size());
    send(&n, 4);
    send(m.data(), m.size());
  }
  const uint32_t end = 0;
  send(&end, 4);
  ::close(peer);
  ::close(listener);
  std::string out;
  char buf[4096];
  while (decoder && std::fgets(buf, sizeof buf, decoder)) out += buf;
  if (decoder) {
    EXPECT_EQ(::pclose(decoder), 0) << out;
  }
  return out;
}

TEST_F(ClientTest, WindowChunksDecodeFromOutsideAndCallsTravelBeforeTheClose)
{
  Client client;
  client.Init(true);
  ui::UI* ui = client.GetUI();
  ASSERT_NE(ui, nullptr);
  const Guid window = Guid::Generate();
  const Guid closing = Guid::Generate();
  const Guid asset(0x1111222233334444ull, 0x5555666677778888ull);
  AssetLink link("LuaFile");
  link.mId = asset;
  // Queued in this order in one frame: open, visible, a call and the close of another
  // window, then a call of that window queued before its close was taken.
  ui->ServerWindowQueues().QueueServerWindowOpen({ui::ServerWindowRequestKind::Open, window, link, true});
  ui->ServerWindowQueues().QueueServerWindowOpen({ui::ServerWindowRequestKind::Visible, window, AssetLink("LuaFile"), false});
  ui->ServerWindowQueues().QueueServerWindowOpen({ui::ServerWindowRequestKind::Close, closing, AssetLink("LuaFile"), true});
  const std::vector<uint8_t> args = {1, 2, 3};
  ui->ServerWindowQueues().QueueRpc({closing, "Bye", args});
  ui->ServerWindowQueues().QueueRpc({window, std::string(300, 'n'), {}});
  XFile message;
  ASSERT_TRUE(client.BuildUIMessage(message));

  XFile resync;
  BeginUIMessage(resync);
  ASSERT_TRUE(WriteChunk(resync, ChunkDirection::ToClient, UIBufferChunk::PUIResyncWindows, ChunkFields{}));

  const std::string expected = "18 " + Hex(window) + " link 136 2 " + Hex(asset) + " 152\n" +
                               "20 " + Hex(closing) + " Bye " + HexBytes(args) + "\n" +
                               "20 " + Hex(window) + " " + std::string(300, 'n') + " \n" +
                               "19 " + Hex(closing) + "\n" +
                               "25 " + Hex(window) + " 0\n" +
                               "--\n"
                               "22\n"
                               "--\n";
  EXPECT_EQ(DecodeOverLoopback({message.data, resync.data}), expected);
  // The queues were taken: the next message carries none of it.
  XFile again;
  client.BuildUIMessage(again);
  EXPECT_EQ(DecodeOverLoopback({again.data}).find("18 "), std::string::npos);
}

// A script reset closes a window's twin and the restarted script opens it again; in one
// message the close would follow the open and erase the new twin, so only the open goes.
// A close that comes last still goes.
TEST_F(ClientTest, AReopenAfterACloseInOneMessageKeepsTheTwin)
{
  Client client;
  client.Init(true);
  ui::UI* ui = client.GetUI();
  ASSERT_NE(ui, nullptr);
  const Guid reopened = Guid::Generate();
  const Guid closed = Guid::Generate();
  const Guid asset(0x1111222233334444ull, 0x5555666677778888ull);
  AssetLink link("LuaFile");
  link.mId = asset;
  using Kind = ui::ServerWindowRequestKind;
  ui->ServerWindowQueues().QueueServerWindowOpen({Kind::Close, reopened, AssetLink("LuaFile"), true});
  ui->ServerWindowQueues().QueueServerWindowOpen({Kind::Open, closed, link, true});
  ui->ServerWindowQueues().QueueServerWindowOpen({Kind::Open, reopened, link, true});
  ui->ServerWindowQueues().QueueServerWindowOpen({Kind::Close, closed, AssetLink("LuaFile"), true});
  XFile message;
  ASSERT_TRUE(client.BuildUIMessage(message));
  const std::string expected = "18 " + Hex(closed) + " link 136 2 " + Hex(asset) + " 152\n" +
                               "18 " + Hex(reopened) + " link 136 2 " + Hex(asset) + " 152\n" +
                               "19 " + Hex(closed) + "\n" +
                               "--\n";
  EXPECT_EQ(DecodeOverLoopback({message.data}), expected);
}

TEST_F(ClientTest, AResyncFromTheServerAsksAgainForEveryStartedServerWindow)
{
  Client client;
  client.Init(true);
  ui::UI* ui = client.GetUI();
  ASSERT_TRUE(ui && client.GetLuaState());
  lua_State* L = client.GetLuaState()->GetL();
  ui::Window* window = ui->CreateWindow("twinned");
  window->windowId = Guid::Generate();
  ASSERT_EQ(luaL_dostring(L, "return { serverRpc = true }"), LUA_OK);
  window->obj = std::make_unique<lb::Object>(L, -1);
  lua_pop(L, 1);
  window->scriptStarted = true;
  ui->ServerWindowQueues().TakeServerWindowOpenRequests();

  XFile message;
  BeginUIMessage(message);
  ASSERT_TRUE(WriteChunk(message, ChunkDirection::ToClient, UIBufferChunk::PUIResyncWindows, ChunkFields{}));
  message.readPos = kMessagePrefixSize;
  client.ProcessReceivedMessage(message);
  const std::vector<ui::ServerWindowRequest> requests = ui->ServerWindowQueues().TakeServerWindowOpenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].kind, ui::ServerWindowRequestKind::Open);
  EXPECT_EQ(requests[0].windowId, window->windowId);
}

} // namespace
} // namespace ke::studio
