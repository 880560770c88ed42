/*
 * Runs HTTP requests for Lua scripts on pool threads and gives the answers back when asked. Each
 * scripted request leaves its callback in mPending under a new id, while a job without the
 * callback goes through the Dispatcher to a worker, which pushes the answer into the locked
 * FinishedQueue. GetFinishedRequests matches answers to callbacks by id, stores downloaded files
 * and returns the finished entries. mPending has no lock, so starting requests, collecting them,
 * Reset and Close must not overlap. Workers share only the queue, the Dispatcher and the cancel
 * flag, which they co-own and can outlive this object with.
 */
#include "HttpLua.h"

#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Asset/StoreCharge.h"
#include "Core/File/FileSystem.h"
#include "Core/KEAny.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/LuaWorldCall.h"
#include "Core/Script/LuaWorldText.h"
#include "Core/Thread/ThreadPool.h"
#include "Network/Stream/Http.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>

namespace ke::Lua {

// Reads keys 1, 2, 3 and on to the first nil, so string keys and entries after a hole are ignored:
// {"a", nil, "b"} gives just "a". Any other type throws, numbers included, and out then holds the
// elements before it.
void TableToVector(const lb::Table& table, std::vector<std::string>& out)
{
  out.clear();
  for (lua_Integer key = 1;; ++key) {
    const lb::Object value = table.Field(key);
    const int type = value.Type();
    if (type == LUA_TNIL) return;
    if (type != LUA_TSTRING) {
      const char* want = KETypeGetName(KETypeIdOf<std::string>());
      KE_LOG_ERROR("Unexpected type in table: {}. Table elements supposed to be only of type: {}",
                   GetTypeNameFromSolObj(value), want ? want : "");
      throw std::runtime_error(fmt::format("value of invalid type in table at key : {} (lua_type : {})", key, type));
    }
    out.push_back(value.As<std::string>());
  }
}

} // namespace ke::Lua

namespace ke::studio {

namespace http = ke::network::http;

namespace {

const char* const kNotSupported = "Http request is not supported.";

// Ends the statistics scope also when an exception passes.
struct StatScope
{
  // Only the pointer is kept, so the text must outlive the scope, as a string literal does.
  const char* name;
  explicit StatScope(const char* n) : name(n) { KELog::ScopeBegin(name); }
  ~StatScope() { KELog::ScopeEnd(name); }
};

// The context shares the flag instead of copying its value, so a later store by Reset or Close is
// visible to a transfer already running.
http::Response MakeContext(const std::shared_ptr<std::atomic<bool>>& cancel, size_t cap)
{
  http::Response response;
  response.cancel = cancel;
  response.maxBodyBytes = cap;
  return response;
}

HttpAnswerLua Answer(bool success, std::string message, int32_t status)
{
  HttpAnswerLua a;
  a.success = success;
  a.message = std::move(message);
  // The field is unsigned: a status of -1 would otherwise become 4294967295.
  a.status = status > 0 ? static_cast<uint32_t>(status) : 0;
  return a;
}

// success follows completed alone and not the status, so a completed transfer with status 404 is
// still a success and the script has to look at the status. A failure without error text is
// reported as an unsupported request.
HttpAnswerLua TransferAnswer(bool completed, std::string body, const http::Response& response)
{
  if (completed) return Answer(true, std::move(body), response.GetStatusCode());
  if (response.error.empty()) return Answer(false, kNotSupported, 0);
  return Answer(false, response.error, response.GetStatusCode());
}

} // namespace

// Keeps at most kMaxTransfers tasks on the pool; a worker that finishes one takes the
// next waiting task itself, so the order of waiting tasks is kept.
struct HttpLua::Dispatcher : std::enable_shared_from_this<HttpLua::Dispatcher>
{
  std::mutex mutex;
  std::deque<std::function<void()>> waiting;
  // Counts workers inside or on their way to Run, not tasks. Submit raises it only below
  // kMaxTransfers and Run lowers it only when nothing waits, both under the mutex.
  size_t running = 0;
  bool closed = false;

  void Submit(std::function<void()> task)
  {
    {
      std::lock_guard lock(mutex);
      if (closed) return;
      if (running >= kMaxTransfers) {
        waiting.push_back(std::move(task));
        return;
      }
      ++running;
    }
    // Posted after the lock is released. self keeps the Dispatcher alive until the worker returns,
    // even when the HttpLua that made it is gone.
    GetLongThreadPool().Post([self = shared_from_this(), task = std::move(task)]() mutable {
      self->Run(std::move(task));
    });
  }

  void Run(std::function<void()> task)
  {
    // The task runs unlocked, as the guard is made after it and ends with each pass. A worker that
    // takes a waiting task keeps its slot, so running does not change. Tasks must not throw, or
    // the slot would never be given back; the one QueueRequest builds catches what its job throws.
    while (true) {
      task();
      std::lock_guard lock(mutex);
      if (waiting.empty()) {
        --running;
        return;
      }
      task = std::move(waiting.front());
      waiting.pop_front();
    }
  }

  // Affects waiting tasks only; running ones go on. dropped is declared outside the inner block,
  // so the tasks and what they captured are destroyed after the mutex is released and cannot hold
  // it up.
  void Drop(bool close)
  {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(mutex);
      dropped.swap(waiting);
      if (close) closed = true;
    }
  }
};

HttpLua::HttpLua()
    : mCancel(std::make_shared<std::atomic<bool>>(false)), mFinished(std::make_shared<FinishedQueue>()),
      mDispatcher(std::make_shared<Dispatcher>())
{
  http::GlobalInit();
}

HttpLua::~HttpLua() { Close(); }

// The callback stays here and only the returned id travels with the job, so no worker touches a
// Lua object.
uint32_t HttpLua::RegisterCallback(lb::Object callback, uint32_t generation, const std::string& url, bool world)
{
  PendingRequest request;
  request.world = world;
  request.callback = std::move(callback);
  request.generation = generation;
  request.url = url;
  request.id = ++mLastId;
  mPending.push_back(std::move(request));
  return mLastId;
}

// The test and the push share one lock, so nothing can enter a queue after Reset or Close has
// closed and emptied it. The answer is then dropped.
bool HttpLua::PushFinished(FinishedQueue& queue, FinishedRequest request)
{
  std::lock_guard lock(queue.mutex);
  if (queue.closed) return false;
  queue.items.push_back(std::move(request));
  return true;
}

void HttpLua::QueueRequest(const std::string& url, uint32_t id, Job job)
{
  if (mClosed) return;
  // The task owns a reference to the queue of this moment and does not capture this. It can
  // therefore finish after the object is destroyed, and after a Reset its answer goes to the old,
  // closed queue.
  mDispatcher->Submit([queue = mFinished, url, id, job = std::move(job)]() {
    FinishedRequest finished;
    finished.id = id;
    finished.url = url;
    // An exception becomes a failed answer, so the request still gets finished and its callback
    // does not wait for ever.
    try {
      finished.answer = job();
    } catch (const std::exception& e) {
      finished.answer = Answer(false, e.what(), 0);
    } catch (...) {
      finished.answer = Answer(false, "Unexpected HTTP exception", 0);
    }
    PushFinished(*queue, std::move(finished));
  });
}

void HttpLua::Get(const std::string& url, lb::Object callback, uint32_t generation, bool world)
{
  GetImpl(url, {}, std::move(callback), generation, world);
}

void HttpLua::Get(const std::string& url, const lb::Table& headers, lb::Object callback, uint32_t generation,
                  bool world)
{
  std::vector<std::string> lines;
  // Converted before registering: a bad header throws here, while there is no pending entry yet
  // that would be left without a job.
  Lua::TableToVector(headers, lines);
  GetImpl(url, std::move(lines), std::move(callback), generation, world);
}

void HttpLua::GetAuthed(const std::string& url, const std::string& accessToken, lb::Object callback,
                        uint32_t generation, bool world)
{
  GetImpl(url, {"Authorization: Bearer " + accessToken}, std::move(callback), generation, world);
}

void HttpLua::GetImpl(const std::string& url, std::vector<std::string> headers, lb::Object callback,
                      uint32_t generation, bool world)
{
  const uint32_t id = RegisterCallback(std::move(callback), generation, url, world);
  // The flag's pointer is copied when the request is made. Reset gives mCancel a new flag for
  // later requests, while this job keeps watching the old one.
  QueueRequest(url, id, [url, headers = std::move(headers), cancel = mCancel]() {
    http::Response response = MakeContext(cancel, kMaxBodyBytes);
    std::optional<std::string> body = http::getWithHeaders(response, url, headers);
    return TransferAnswer(body.has_value(), body ? std::move(*body) : std::string(), response);
  });
}

void HttpLua::Post(const std::string& url, const lb::Table& headers, const std::string& body, lb::Object callback,
                   uint32_t generation, bool world)
{
  std::vector<std::string> lines;
  Lua::TableToVector(headers, lines);
  const uint32_t id = RegisterCallback(std::move(callback), generation, url, world);
  QueueRequest(url, id, [url, body, lines = std::move(lines), cancel = mCancel]() {
    http::Response response = MakeContext(cancel, kMaxBodyBytes);
    std::string answer;
    const bool ok = http::post(response, answer, url, body, lines);
    return TransferAnswer(ok, std::move(answer), response);
  });
}

void HttpLua::Download(const std::string& url, lb::Object callback, uint32_t generation, const FilePath& path,
                       bool world)
{
  DownloadImpl(url, {}, std::move(callback), generation, path, world);
}

void HttpLua::Download(const std::string& url, const lb::Table& headers, lb::Object callback, uint32_t generation,
                       const FilePath& path, bool world)
{
  std::vector<std::string> lines;
  Lua::TableToVector(headers, lines);
  DownloadImpl(url, std::move(lines), std::move(callback), generation, path, world);
}

void HttpLua::DownloadImpl(const std::string& url, std::vector<std::string> headers, lb::Object callback,
                           uint32_t generation, const FilePath& path, bool world)
{
  const uint32_t id = RegisterCallback(std::move(callback), generation, url, world);
  // The redirect rule is copied here, so the worker does not read the member while it may be
  // changing.
  QueueRequest(url, id, [url, path, headers = std::move(headers), cancel = mCancel, rule = mRedirectRule]() {
    http::Response response = MakeContext(cancel, kMaxDownloadBytes);
    response.allowRedirect = rule;
    std::string body;
    const bool ok = http::download(response, url, headers, &body, nullptr);
    if (!ok && response.error.empty()) return Answer(false, kNotSupported, 0);
    // Only status 200 counts as a stored download. The body stays in memory and path is set on
    // this branch alone, which is how GetFinishedRequests knows that there is a file to write. Any
    // other status fails, with the body as the message when there is one.
    if (ok && response.GetStatusCode() == 200) {
      HttpAnswerLua a = Answer(true, "Download successful.", 200);
      a.data = std::move(body);
      a.path = path;
      return a;
    }
    if (!body.empty()) return Answer(false, std::move(body), response.GetStatusCode());
    return Answer(false, response.error, response.GetStatusCode());
  });
}

// Needs no worker: the entry is finished at once, but it still goes out through the next
// GetFinishedRequests, so the callback is not run inside this call.
void HttpLua::AnswerNow(const std::string& url, lb::Object callback, uint32_t generation, HttpAnswerLua answer,
                        bool world)
{
  const uint32_t id = RegisterCallback(std::move(callback), generation, url, world);
  SetResult(id, answer);
}

// Moves the message and the asset out of answer, so the caller must not use them afterwards. An id
// without an entry is ignored.
void HttpLua::SetResult(uint32_t id, HttpAnswerLua& answer)
{
  for (PendingRequest& p : mPending) {
    if (p.id != id) continue;
    p.success = answer.success;
    p.message = std::move(answer.message);
    p.status = answer.status;
    p.asset = std::move(answer.asset);
    p.finished = true;
    return;
  }
}

namespace {

// The quota of the world whose folder (the client's plexa folder) holds path, or null.
std::shared_ptr<AssetSync::UploadQuota> WorldQuotaOf(const FilePath& path)
{
  // Null means that there is no world quota to charge, and the caller then stores the file without
  // one.
  const AssetSource* plexa = Assets::Get().FindSourceByName("Plexa-Client");
  if (!plexa || !IsPathInsideRoot(path.ToString(), plexa->mRootFolder)) return nullptr;
  return GatheredSidecars::Get().WorldQuota();
}

// The folders a file in folder makes (those not there yet), a block each as the store
// charges them.
uint64_t FoldersCharge(FilePath folder)
{
  // Walks up to the first folder that exists. For a/b/c with only a present, c and b are charged,
  // which makes twice kStoreFolderCharge.
  uint64_t charge = 0;
  while (!folder.IsEmpty() && !folder.Exists()) {
    charge += kStoreFolderCharge;
    FilePath parent = folder.GetParent();
    // A root can be its own parent; without this test a missing root would keep the loop running
    // for ever.
    if (parent.ToString() == folder.ToString()) break;
    folder = std::move(parent);
  }
  return charge;
}

// The failure line of a request. A world's is logged in a scope of its state marked as the
// world's: logged here, before any call of the world's, it went whole past the world's bound
// (1 MiB URLs failing at once wrote 10 GB in a minute).
void LogFailure(lua_State* worldState, bool world, const std::string& url, const HttpAnswerLua& answer)
{
  // Without a Lua state no scope can be opened, so the line is then logged as the program's own.
  // For a world, scope lives to the end of the function and so covers the log call.
  world = world && worldState;
  std::optional<lb::WorldCall> scope;
  if (world) scope.emplace(worldState, true);
  KE_LOG_WARN("HTTP request failed for '{}': status {}, {}", lb::WorldText(url, world), answer.status,
              lb::WorldText(answer.message, world));
}

} // namespace

std::vector<HttpLua::PendingRequest> HttpLua::GetFinishedRequests(uint32_t generation, lua_State* worldState)
{
  StatScope scope("SUFi/HTTP Completion Results");
  // Dropping other generations first means that their late answers find no entry below, and so
  // neither take quota nor write a file.
  std::erase_if(mPending, [generation](const PendingRequest& p) { return p.generation != generation; });

  // The items are swapped out under the lock, so the file writes below do not hold up workers in
  // PushFinished.
  std::deque<FinishedRequest> finished;
  {
    std::lock_guard lock(mFinished->mutex);
    finished.swap(mFinished->items);
  }
  for (FinishedRequest& f : finished) {
    const auto pending =
      std::find_if(mPending.begin(), mPending.end(), [&](const PendingRequest& p) { return p.id == f.id; });
    if (pending == mPending.end()) continue;
    const bool world = pending->world;
    HttpAnswerLua& answer = f.answer;
    if (answer.success && !answer.path.IsEmpty()) {
      const FilePath variant = answer.path.MakeUnique();
      const FilePath folder = variant.GetParent();
      std::shared_ptr<Asset> asset;
      // A download into the world's folder counts in the world's quota: files of up to
      // kMaxDownloadBytes each were stored there uncounted.
      const std::shared_ptr<AssetSync::UploadQuota> quota = WorldQuotaOf(variant);
      // The file, the sidecar the asset database gives it, and the folders it makes (of
      // which a failed write keeps what it made).
      const uint64_t fileCharge = StoredAssetCharge(answer.data.size());
      const uint64_t size = fileCharge + (quota ? FoldersCharge(folder) : 0);
      if (quota && !quota->TakeStored(size)) {
        // Swapping with an empty string frees the buffer at once, which clear() need not do.
        // Otherwise each large body would stay in memory until the whole batch is done.
        std::string().swap(answer.data);
        answer.success = false;
        answer.message = fmt::format("Failed to store downloaded file: world '{}' is over its storage quota ({} of {} "
                                     "bytes stored)",
                                     quota->mWorldName, quota->mStoredBytes, quota->mStoredBytesLimit);
        LogFailure(worldState, world, f.url, answer);
        SetResult(f.id, answer);
        continue;
      }
      // Must come after FoldersCharge, which counts only folders that do not exist yet.
      if (!folder.IsEmpty() && !folder.Exists()) FileSystem::CreateDir(folder);
      const bool written = Assets::Get().WriteAssetFile(variant.ToString(), answer.data, &asset);
      std::string().swap(answer.data);
      if (!written || !asset) {
        if (quota) quota->GiveBack(fileCharge);
        answer.success = false;
        answer.message = "Failed to write downloaded file: " + variant.ToString();
      } else {
        answer.asset = std::move(asset);
      }
    }
    // Logged before SetResult, which moves the message away.
    if (!answer.success) LogFailure(worldState, world, f.url, answer);
    SetResult(f.id, answer);
  }

  std::vector<PendingRequest> out;
  std::vector<PendingRequest> keep;
  // Both lists keep the order of registration, so callbacks come out in the order the requests
  // were made and not in the order the transfers ended. The finished entries have left mPending by
  // then, so a callback run by the caller can start new requests.
  for (PendingRequest& p : mPending) (p.finished ? out : keep).push_back(std::move(p));
  mPending = std::move(keep);
  return out;
}

void HttpLua::Reset()
{
  mCancel->store(true);
  // A new flag rather than a store of false: old jobs still hold the first one and must go on
  // seeing true.
  mCancel = std::make_shared<std::atomic<bool>>(false);
  mDispatcher->Drop(false);
  mPending.clear();
  {
    std::lock_guard lock(mFinished->mutex);
    mFinished->closed = true;
    mFinished->items.clear();
  }
  // The block above has released the lock by now. This assignment may free the old queue, and its
  // mutex must not be held at that moment.
  mFinished = std::make_shared<FinishedQueue>();
}

// Unlike Reset it puts no new flag or queue in place, and mClosed makes QueueRequest return at
// once. It does not wait for running transfers; PushFinished drops their answers. The destructor
// calls it again after an explicit Close, which only repeats the same stores and clears.
void HttpLua::Close()
{
  mClosed = true;
  mCancel->store(true);
  mDispatcher->Drop(true);
  mPending.clear();
  std::lock_guard lock(mFinished->mutex);
  mFinished->closed = true;
  mFinished->items.clear();
}

void HttpLua::SetUsageSettings(const std::string& endpoint, const std::string& token, const std::string& serverId)
{
  mUsageEndpoint = endpoint;
  mUsageToken = token;
  mServerId = serverId;
}

void HttpLua::StartShutdownProbe(uint16_t port)
{
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/shutdown-probe";
  // No callback is registered under kProbeId here, so the answer is not meant for a script; the
  // two log lines carry the result.
  QueueRequest(url, kProbeId, [url, cancel = mCancel]() {
    KE_LOG_INFO("HttpShutdownProbe: starting loopback request");
    http::Response response = MakeContext(cancel, kMaxBodyBytes);
    std::optional<std::string> body = http::get(response, url, nullptr);
    KE_LOG_INFO("HttpShutdownProbe: finished; cancelled {}, success {}, error {}", cancel->load(), body.has_value(),
                response.error);
    return body ? Answer(true, std::move(*body), response.GetStatusCode())
                : Answer(false, response.error, response.GetStatusCode());
  });
}

void HttpLua::StartDownloadResetProbe(uint16_t port, const FilePath& path, uint32_t generation)
{
  // The callback is empty, but the entry passes through mPending like any other download. Whoever
  // runs the list from GetFinishedRequests must therefore allow for an empty callback.
  DownloadImpl("http://127.0.0.1:" + std::to_string(port) + "/slow-reset", {}, lb::Object(), generation, path);
  KE_LOG_INFO("HttpResetProbe: admitted delayed download");
}

} // namespace ke::studio
