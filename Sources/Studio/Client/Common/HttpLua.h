// ke::studio::HttpLua: the HTTP requests scripts ask for (GET, GET with the signed-in
// user's bearer token, POST, downloads that become assets). Each side owns one: the
// client for its script table, the server for its own. A request is registered on the
// frame thread with its script callback; the transfer runs on a "LongPool" worker and
// its answer comes back through a locked queue, which the owner drains once a frame
// (GetFinishedRequests) to call the callbacks on a later frame than the request.
//
// Answers of another script generation are dropped; Reset (world switch, disconnect,
// script reload) and Close (shut-down) cancel the transfers in flight so that nothing
// asked for before has any effect afterwards. At most kMaxTransfers transfers of one
// HttpLua run at once; the rest wait in order in its own queue, so scripts cannot
// starve the shared pool.
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Script/LuaBindStack.h"
#include "Core/Script/Script.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct lua_State;

namespace ke {
class Asset;
}

namespace ke::Lua {
// The table's values at 1, 2, 3... up to the first nil. A value that is not of T's script
// type logs an error line and throws std::runtime_error.
void TableToVector(const lb::Table& table, std::vector<std::string>& out);
} // namespace ke::Lua

namespace ke::studio {

struct HttpAnswerLua
{
  bool success = false;
  std::string message;
  uint32_t status = 0;
  std::shared_ptr<Asset> asset;
  std::string data; // a download's body until it is written
  FilePath path;    // where a download goes; empty for GET and POST
};

class HttpLua {
public:
  static constexpr size_t kMaxTransfers = 4;
  static constexpr size_t kMaxBodyBytes = 64u << 20;      // GET and POST answers
  static constexpr size_t kMaxDownloadBytes = 256u << 20; // download answers
  static constexpr uint32_t kProbeId = 0xFFFFFFFFu;       // never registered

  struct PendingRequest
  {
    lb::Object callback;
    std::string url;
    std::string message;
    bool success = false;
    uint32_t status = 0;
    uint32_t generation = 0;
    std::shared_ptr<Asset> asset;
    uint32_t id = 0;
    bool finished = false;
    bool world = false; // a world's script asked
  };

  struct FinishedRequest
  {
    uint32_t id = 0;
    std::string url;
    HttpAnswerLua answer;
  };

  struct FinishedQueue
  {
    std::mutex mutex;
    std::deque<FinishedRequest> items;
    bool closed = false;
  };

  using Job = std::function<HttpAnswerLua()>;
  // Asked about every redirect target of a download; false refuses the hop.
  using RedirectRule = std::function<bool(const std::string& url)>;

  HttpLua();
  ~HttpLua();
  HttpLua(const HttpLua&) = delete;
  HttpLua& operator=(const HttpLua&) = delete;

  // world: a world's script asked (lb::IsWorldCode at the call); its callback is then called
  // as the world's, and the lines about the request count against the world's bounds.
  void Get(const std::string& url, lb::Object callback, uint32_t generation, bool world = false);
  void Get(const std::string& url, const lb::Table& headers, lb::Object callback, uint32_t generation,
           bool world = false);
  void GetAuthed(const std::string& url, const std::string& accessToken, lb::Object callback, uint32_t generation,
                 bool world = false);
  void GetImpl(const std::string& url, std::vector<std::string> headers, lb::Object callback, uint32_t generation,
               bool world = false);
  void Post(const std::string& url, const lb::Table& headers, const std::string& body, lb::Object callback,
            uint32_t generation, bool world = false);
  void Download(const std::string& url, lb::Object callback, uint32_t generation, const FilePath& path,
                bool world = false);
  void Download(const std::string& url, const lb::Table& headers, lb::Object callback, uint32_t generation,
                const FilePath& path, bool world = false);
  void DownloadImpl(const std::string& url, std::vector<std::string> headers, lb::Object callback,
                    uint32_t generation, const FilePath& path, bool world = false);
  void AnswerNow(const std::string& url, lb::Object callback, uint32_t generation, HttpAnswerLua answer,
                 bool world = false);

  // The answered requests of the generation. The lines about a world's requests (a failure,
  // the storage quota) are logged in a call scope of worldState marked as the world's, so that
  // they take from the world's bound of lines; without a state they are logged as they are.
  std::vector<PendingRequest> GetFinishedRequests(uint32_t generation, lua_State* worldState = nullptr);
  void Reset();
  void Close();
  void CancelAll() { Reset(); }
  void Clear() { Reset(); }

  void SetUsageSettings(const std::string& endpoint, const std::string& token, const std::string& serverId);
  // The client passes its platform-host rule; without one every hop is followed.
  void SetRedirectRule(RedirectRule rule) { mRedirectRule = std::move(rule); }

  void StartShutdownProbe(uint16_t port);
  void StartDownloadResetProbe(uint16_t port, const FilePath& path, uint32_t generation);

  size_t GetPendingCount() const { return mPending.size(); }
  // A world's requests waiting for their callbacks (in flight, or answered and not yet called
  // back): past these a world's next request is refused with its function's error, on a
  // joined client and for a server's uploaded scripts.
  static constexpr size_t kMaxWorldPending = 256;
  // The longest URL a world's request may have (no honest world needs more); a longer one is
  // refused at the call with its function's error. A world's flood of 1 MiB URLs held every
  // one in memory and wrote each whole into the log.
  static constexpr size_t kMaxWorldUrlBytes = 8 * 1024;

private:
  // The bounded hand-over to the pool: shared with every task it posted.
  struct Dispatcher;

  uint32_t RegisterCallback(lb::Object callback, uint32_t generation, const std::string& url, bool world);
  void QueueRequest(const std::string& url, uint32_t id, Job job);
  void SetResult(uint32_t id, HttpAnswerLua& answer);
  static bool PushFinished(FinishedQueue& queue, FinishedRequest request);

  std::vector<PendingRequest> mPending;
  uint32_t mLastId = 0;
  std::string mUsageEndpoint;
  std::string mUsageToken;
  std::string mServerId;
  std::shared_ptr<std::atomic<bool>> mCancel;
  std::shared_ptr<FinishedQueue> mFinished;
  std::shared_ptr<Dispatcher> mDispatcher;
  RedirectRule mRedirectRule;
  bool mClosed = false;
};

using HttpLuaCallbacks = HttpLua;

} // namespace ke::studio
