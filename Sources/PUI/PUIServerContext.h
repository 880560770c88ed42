// ke::ui::PUIServerContext: the server halves of one client's windows. A window script
// that declares `serverRpc = true` is run again in the server's Lua state for each client
// that asks for it (chunk 18); the twin and the client window call each other's functions
// by name through `RPC` (chunk 20). One context per client context; frame thread only.
//
// Everything here is driven by client bytes: open requests are bounded per client, the
// outgoing queue is bounded, and a received call can reach only a function the script put
// on its own window object (never the system's fields).
#pragma once

#include "Core/AssetLink.h"
#include "Core/Guid.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct lua_State;

namespace ke {
class Asset;
class LuaState;
namespace lb {
class Object;
}
} // namespace ke

namespace ke::ui {

// One queued remote call, on either side.
struct PuiRpcMessage
{
  Guid windowId;
  std::string function;
  std::vector<uint8_t> bytes;
};

// Installs the function `RPC` on the window object at objIndex of L: it checks the name,
// encodes the arguments after it and hands the message to `queue` (which may refuse it).
// The queue lives as long as the closure; the closure never outlives its own state.
using RpcQueueFn = std::function<void(PuiRpcMessage&&)>;
void InstallRpcFunction(lua_State* L, int objIndex, const Guid& windowId, RpcQueueFn queue);

class PUIServerContext
{
public:
  static constexpr size_t kMaxWindows = 64;
  static constexpr size_t kMaxOutgoing = 1024;

  // A server window: its id, its script and the twin's window object.
  struct ServerWindow
  {
    Guid id;
    AssetLink script{"LuaFile"};
    std::unique_ptr<lb::Object> object;
    bool visible = true;
  };
  // Ordered by the id's low half, then its high half (both unsigned).
  struct GuidLess
  {
    bool operator()(const Guid& a, const Guid& b) const
    {
      return a.first != b.first ? a.first < b.first : a.second < b.second;
    }
  };

  PUIServerContext();
  ~PUIServerContext();
  PUIServerContext(const PUIServerContext&) = delete;
  PUIServerContext& operator=(const PUIServerContext&) = delete;

  void SetLuaState(LuaState* lua) { mLua = lua; }
  // Chunk 18: runs the script as the twin of the window; a repeated id replaces the twin.
  void OpenWindow(const Guid& windowId, AssetLink script);
  // Chunk 19; an unknown id changes nothing.
  void OnWindowClosed(const Guid& windowId);
  // Chunk 20: false only for an unknown window. Throws the decoder's error for bytes that
  // do not decode, before anything is called.
  bool ReceiveRpc(const Guid& windowId, const std::string& function, const std::vector<uint8_t>& bytes,
                  uint64_t clientId);
  // Chunk 25; an unknown id is ignored.
  void SetWindowState(const Guid& windowId, bool visible);
  std::vector<PuiRpcMessage> PopOutgoing();
  // Once per server frame: the visible twins' Update with the real delta time.
  void Update();
  // Drops every twin and the queue, and empties the process-wide update times.
  void Reset();
  size_t EraseWindow(const Guid& windowId);
  // The last server Update of the window, in seconds; 0 when there is none.
  static double GetWindowUpdateTime(const Guid& windowId);
  static void RecordWindowUpdateTime(const Guid& windowId, double seconds);

  const std::map<Guid, ServerWindow, GuidLess>& GetWindows() const { return mWindows; }
  size_t GetOutgoingCount() const { return mOutgoing ? mOutgoing->size() : 0; }
  // The asset of a script link; the database's server side by default, replaceable.
  std::function<std::shared_ptr<Asset>(AssetLink& link)> mFindAsset;
  // The frame clock's real delta time; Time's by default, replaceable.
  std::function<double()> mRealDeltaTime;

private:
  LuaState* mLua = nullptr;
  std::map<Guid, ServerWindow, GuidLess> mWindows;
  // Shared with the RPC closures of this context's twins, which may outlive an entry.
  std::shared_ptr<std::deque<PuiRpcMessage>> mOutgoing;
};

} // namespace ke::ui
