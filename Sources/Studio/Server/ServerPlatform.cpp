/*
 * Sends analytics events and connected-client counts as JSON POST requests, configured through
 * environment variables. Track queues an event, StartBatch copies the front of the queue into a
 * request on a worker thread, and Poll hands the worker's result to OnBatchFinished, which removes
 * the batch or leaves it for a retry. The heartbeat runs one request at a time and folds calls
 * made meanwhile into a pending flag. Sender threads use only copies and a shared block, so they
 * may outlive their owner. Lua property tables become JSON through a bounded recursive writer.
 */
#include "ServerPlatform.h"

#include "Core/Guid.h"
#include "Core/Log/Log.h"
#include "Network/Stream/Http.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <vector>

extern "C" {
#include <lua.h>
}

namespace ke::studio {

namespace {

// These limits bound the work and output that a script's property table can cause. Breaking one
// throws and refuses the whole event; nothing is cut short. kMaxValues counts over all nested
// tables together, while kMaxFields and kMaxItems apply to each table.
constexpr size_t kMaxKeyBytes = 96;
constexpr size_t kMaxFields = 64;
constexpr size_t kMaxItems = 256;
constexpr int kMaxDepth = 5;
constexpr size_t kMaxValues = 1024;
constexpr size_t kMaxStringBytes = 1024;
// At most this many bytes of the server's reply go into the final_drop log line.
constexpr size_t kResponsePrefix = 512;
constexpr long kConnectTimeoutMs = 5000;
// How long shut-down waits for a sender that was cancelled.
constexpr auto kShutdownWait = std::chrono::seconds(2);

std::string EnvText(const char* name)
{
  // An unset variable and an empty one both give an empty string, so callers need a single test.
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Rate-limited warning stamps: the first line always goes out.
bool Due(std::atomic<int64_t>& stamp)
{
  const int64_t now =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t last = stamp.load();
  // INT64_MIN marks a stamp that has not been used. It is tested first because subtracting it from
  // now would overflow.
  if (last != INT64_MIN && now - last < 5000) return false;
  // If two threads get here together, one exchange succeeds and the other returns false, so one
  // line is written.
  return stamp.compare_exchange_strong(last, now);
}

void AppendEscaped(std::string& out, std::string_view text)
{
  // Bytes that need no escape are copied in runs. For a"b the quote at position 1 first flushes a,
  // then writes its escape and moves run to 2, and the last append adds b. Bytes from 0x80 up pass
  // through, which keeps UTF-8 text intact.
  out += '"';
  size_t run = 0; // start of the bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case 0x08: out += "\\b"; break;
    case 0x09: out += "\\t"; break;
    case 0x0A: out += "\\n"; break;
    case 0x0C: out += "\\f"; break;
    case 0x0D: out += "\\r"; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

// Writes a Lua table as JSON by calling Table and Value in turn. A broken limit throws from any
// depth and leaves entries on the Lua stack, so the caller has to restore the stack top.
struct PropertyWriter
{
  lua_State* L;
  std::string out;
  size_t values = 0;

  [[noreturn]] static void Fail(const std::string& text) { throw std::runtime_error("TrackAnalytics: " + text); }

  // Keys exactly 1..n (n >= 1).
  bool IsArray(int index, size_t& count)
  {
    // The index must be absolute, because the pushes below shift relative ones. Table converts it
    // before calling.
    count = 0;
    lua_Integer largest = 0;
    lua_pushnil(L);
    while (lua_next(L, index)) {
      // The value is popped at once, so the key is on top as lua_next expects. Each early return
      // pops the key too, leaving the stack as it was found.
      lua_pop(L, 1);
      if (lua_type(L, -1) != LUA_TNUMBER) {
        lua_pop(L, 1);
        return false;
      }
      lua_Integer k = 0;
      if (lua_isinteger(L, -1)) {
        k = lua_tointeger(L, -1);
      } else {
        const double d = lua_tonumber(L, -1);
        if (!std::isfinite(d) || d != std::floor(d) || d > 9.007199254740992e15) {
          lua_pop(L, 1);
          return false;
        }
        k = static_cast<lua_Integer>(d);
      }
      if (k < 1) {
        lua_pop(L, 1);
        return false;
      }
      largest = std::max(largest, k);
      ++count;
    }
    // Table keys are distinct and all were at least 1, so the largest equals the count exactly
    // when there are no holes. Keys 1, 2, 4 give count 3 and largest 4, hence no array. An empty
    // table is no array either and is written as an object.
    return count > 0 && static_cast<size_t>(largest) == count;
  }

  void Table(int index, int depth, bool top)
  {
    // The top table has depth 0, so five levels, 0 to 4, are allowed. This limit also ends the
    // recursion for a table that contains itself.
    if (depth >= kMaxDepth) Fail("properties exceed max depth " + std::to_string(kMaxDepth));
    // Lua requires C code to reserve stack slots before pushing, and every level of this recursion
    // holds some of its own.
    if (!lua_checkstack(L, 4)) Fail("properties exceed max depth " + std::to_string(kMaxDepth));
    // Value passes -1, which would name a different slot as soon as lua_pushnil runs.
    index = lua_absindex(L, index);
    size_t count = 0;
    // The top level is written as an object even if its keys are 1 to n, and such keys then fail
    // the string-key test below.
    if (!top && IsArray(index, count)) {
      if (count > kMaxItems) Fail("array has " + std::to_string(count) + " items, max " + std::to_string(kMaxItems));
      out += '[';
      for (size_t i = 1; i <= count; ++i) {
        if (i > 1) out += ',';
        lua_geti(L, index, static_cast<lua_Integer>(i));
        Value(-1, depth + 1);
        lua_pop(L, 1);
      }
      out += ']';
      return;
    }
    out += '{';
    size_t fields = 0;
    lua_pushnil(L);
    while (lua_next(L, index)) {
      // The type is tested before lua_tolstring, because that call turns a number key into a
      // string in place and would confuse lua_next.
      if (lua_type(L, -2) != LUA_TSTRING) Fail("object properties must use string keys");
      size_t keyLength = 0;
      const char* key = lua_tolstring(L, -2, &keyLength);
      if (keyLength == 0 || keyLength > kMaxKeyBytes)
        Fail("property key length must be 1.." + std::to_string(kMaxKeyBytes) + " bytes");
      if (++fields > kMaxFields) Fail("object has more than " + std::to_string(kMaxFields) + " fields");
      if (fields > 1) out += ',';
      AppendEscaped(out, std::string_view(key, keyLength));
      out += ':';
      Value(-1, depth + 1);
      lua_pop(L, 1);
    }
    out += '}';
  }

  void Value(int index, int depth)
  {
    // The count covers every value at every depth, including tables, so wide and deep structures
    // share one budget.
    if (++values > kMaxValues) Fail("properties exceed " + std::to_string(kMaxValues) + " values");
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN: out += lua_toboolean(L, index) ? "true" : "false"; break;
    case LUA_TNIL: out += "null"; break;
    case LUA_TSTRING: {
      size_t n = 0;
      const char* s = lua_tolstring(L, index, &n);
      if (n > kMaxStringBytes) Fail("string value exceeds " + std::to_string(kMaxStringBytes) + " bytes");
      AppendEscaped(out, std::string_view(s, n));
      break;
    }
    case LUA_TNUMBER: {
      // Forty bytes are enough for the longest 64-bit integer, 20 characters, and for the shortest
      // exact form of a double, at most 24.
      char buffer[40];
      std::to_chars_result r{};
      if (lua_isinteger(L, index)) {
        r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(lua_tointeger(L, index)));
      } else {
        const double d = lua_tonumber(L, index);
        if (!std::isfinite(d)) Fail("number values must be finite");
        // Whole floats within the int64 range are written as integers, so 3.0 becomes 3 and 0.5
        // stays 0.5. The upper bound is exclusive because the cast would overflow there.
        if (d == std::floor(d) && d >= -9.223372036854776e18 && d < 9.223372036854776e18)
          r = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(d));
        else
          r = std::to_chars(buffer, buffer + sizeof buffer, d);
      }
      out.append(buffer, r.ptr);
      break;
    }
    // The depth was already raised by the calling Table, so it is passed on unchanged.
    case LUA_TTABLE: Table(index, depth, false); break;
    default: Fail("unsupported property value type: unsupported Lua type " + std::to_string(lua_type(L, index)));
    }
  }
};

int32_t ReadCount(const std::string& body, const char* key)
{
  // The reply is searched as text, not parsed as JSON. Including both quotes keeps accepted from
  // matching the end of a longer key. A body with "accepted": 12 gives 12, and a missing key or a
  // value that does not start with a digit gives -1.
  const std::string quoted = std::string("\"") + key + "\"";
  size_t at = body.find(quoted);
  if (at == std::string::npos) return -1;
  at += quoted.size();
  if (at >= body.size() || body[at] != ':') return -1;
  ++at;
  while (at < body.size() && (body[at] == ' ' || body[at] == '\t' || body[at] == '\n' || body[at] == '\r')) ++at;
  int64_t value = 0;
  size_t digits = 0;
  while (at < body.size() && body[at] >= '0' && body[at] <= '9') {
    // The size test follows every digit, so the 64-bit value stays far from overflowing.
    value = value * 10 + (body[at++] - '0');
    // A count past 32 bits counts as missing: the batch is retried, never stuck in flight.
    if (++digits > 10 || value > INT32_MAX) return -1;
  }
  return digits ? static_cast<int32_t>(value) : -1;
}

bool IsRetryable(const ServerAnalytics::Result& r)
{
  // A failed transfer, a request timeout (408), too many requests (429) and server errors are
  // worth sending again. Other codes such as 400 are final. A 2xx status is not retryable here,
  // but OnBatchFinished may still choose a retry from the counts in the reply.
  return !r.ok || r.status == 0 || r.status == 408 || r.status == 429 || r.status >= 500;
}

bool PostJson(const std::string& url, const std::string& body, const std::vector<std::string>& headers, long timeoutMs,
          const std::shared_ptr<std::atomic<bool>>& cancel, ServerAnalytics::Result& result)
{
  // The call blocks until the transfer ends, so it runs on sender threads. The shared cancel flag
  // is handed to the transfer so that Shutdown can stop it. Status and error are copied on failure
  // too, since retry decisions and log lines use them.
  network::http::Response response;
  response.cancel = cancel;
  response.connectTimeoutMs = kConnectTimeoutMs;
  response.totalTimeoutMs = timeoutMs;
  response.maxBodyBytes = 1 << 20;
  result.ok = network::http::post(response, result.body, url, body, headers);
  result.status = response.statusCode;
  result.error = response.error;
  return result.ok;
}

} // namespace

// ---------------------------------------------------------------------------------------
// Configuration

bool PlatformConfig::IsSafeEndpoint(const std::string& url)
{
  // This is a plain prefix test. Each loopback form ends in a colon or slash, so a longer host
  // name that begins with localhost does not match.
  if (url.rfind("https://", 0) == 0) return true;
  for (const char* loopback : {"http://127.0.0.1:", "http://127.0.0.1/", "http://localhost:", "http://localhost/",
                               "http://[::1]:", "http://[::1]/"})
    if (url.rfind(loopback, 0) == 0) return true;
  return false;
}

void PlatformConfig::ApplySafeForms()
{
  // One unsuitable address switches off both endpoints, because the same key goes to both. Without
  // a key, plain http is left alone, as the request then carries no secret.
  if (!apiKey.empty() && ((!analyticsUrl.empty() && !IsSafeEndpoint(analyticsUrl)) ||
                          (!heartbeatUrl.empty() && !IsSafeEndpoint(heartbeatUrl)))) {
    KE_LOG_WARN("PlatformConfig::ApplySafeForms: the platform endpoints must use https or loopback to carry the "
                "internal key; analytics and heartbeat are off ({})",
                "plain http to another host");
    analyticsUrl.clear();
    heartbeatUrl.clear();
  }
  if (analyticsUrl.empty() && heartbeatUrl.empty())
    KE_LOG_INFO("nb-platform: no analytics or heartbeat endpoint set - this server runs offline");
}

const PlatformConfig& PlatformConfig::FromEnvironment()
{
  // The environment is read on the first call and the result kept for the life of the process.
  // ApplySafeForms runs last because it needs both addresses and the key.
  static const PlatformConfig config = [] {
    PlatformConfig c;
    c.analyticsUrl = EnvText("NB_PLATFORM_ANALYTICS_URL");
    c.heartbeatUrl = EnvText("NB_PLATFORM_HEARTBEAT_URL");
    c.apiKey = EnvText("NB_PLATFORM_INTERNAL_API_KEY");
    const char* period = std::getenv("NB_PLATFORM_HEARTBEAT_PERIOD_SECONDS");
    c.heartbeatPeriod = NbPlatformHeartbeatPeriodSeconds(period);
    c.ApplySafeForms();
    return c;
  }();
  return config;
}

double NbPlatformHeartbeatPeriodSeconds(const char* text)
{
  // Unset or empty gives 30, and so do abc and -1, with a warning. 2 is raised to 5, 300 is
  // lowered to 120, and 0 is kept as 0, which switches the periodic heartbeat off in Frame.
  constexpr double kDefault = 30.0, kMin = 5.0, kMax = 120.0;
  if (!text || !*text) return kDefault;
  const std::string s(text);
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value) || value < 0) {
    KE_LOG_WARN("NB_PLATFORM_HEARTBEAT_PERIOD_SECONDS='{}' is not a finite non-negative number - falling back to {}s",
                s, kDefault);
    return kDefault;
  }
  if (value == 0.0) {
    KE_LOG_INFO("nb-platform periodic heartbeat disabled by NB_PLATFORM_HEARTBEAT_PERIOD_SECONDS=0");
    return 0.0;
  }
  // Zero has been handled above, so the clamp cannot turn a disabled heartbeat into one every five
  // seconds.
  const double used = std::clamp(value, kMin, kMax);
  if (used != value)
    KE_LOG_WARN("NB_PLATFORM_HEARTBEAT_PERIOD_SECONDS={}s is outside the supported {}..{}s range - using {}s", value,
                kMin, kMax, used);
  return used;
}

// ---------------------------------------------------------------------------------------
// Event JSON

std::string AnalyticsPropertiesToJson(lua_State* L, int index)
{
  if (lua_type(L, index) != LUA_TTABLE) throw std::runtime_error("TrackAnalytics: properties must be a table");
  PropertyWriter writer{L, {}, 0};
  writer.out.reserve(1024);
  // The stack top is remembered because Fail can throw with several nested keys and values still
  // pushed. The handler drops them and passes the exception on.
  const int top = lua_gettop(L);
  try {
    writer.Table(index, 0, true);
  } catch (...) {
    lua_settop(L, top);
    throw;
  }
  return std::move(writer.out);
}

std::string AnalyticsEventJson(const AnalyticsEvent& event)
{
  std::string out;
  out.reserve(64 + event.name.size() + event.presenceId.size() + event.properties.size());
  out += "{\"source_event_id\":";
  AppendEscaped(out, event.sourceEventId);
  out += ",\"name\":";
  AppendEscaped(out, event.name);
  // An event without a presence id leaves the field out instead of sending an empty string.
  if (!event.presenceId.empty()) {
    out += ",\"presence_id\":";
    AppendEscaped(out, event.presenceId);
  }
  out += ",\"properties\":";
  // The properties are inserted without escaping, so they must already be valid JSON, as
  // AnalyticsPropertiesToJson produces.
  out += event.properties;
  out += '}';
  return out;
}

// ---------------------------------------------------------------------------------------
// Analytics

struct ServerAnalytics::Shared
{
  // StartBatch takes this mutex while it holds mMutex. No method here takes the two in the
  // opposite order, and new code must keep it that way to avoid a deadlock.
  std::mutex mutex;
  std::condition_variable wake;
  // Once set, this stays set: no new batch starts and a sender discards its result.
  bool closing = false;
  std::optional<Result> result; // handed back to the frame thread
  bool running = false;         // a sender thread has not ended yet
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
};

ServerAnalytics::ServerAnalytics(std::string url, std::string apiKey)
  : mUrl(std::move(url)), mKey(std::move(apiKey)), mShared(std::make_shared<Shared>())
{
  // The HTTP library is initialized here, before any sender thread exists.
  if (IsOn()) network::http::GlobalInit();
}

ServerAnalytics::~ServerAnalytics() { Shutdown(); }

double ServerAnalytics::BackoffSeconds(int32_t attempt)
{
  // Attempts 1 to 5 wait 1, 2, 4, 8 and 16 seconds. From attempt 6 on the power is 32, which is
  // cut to 30.
  if (attempt <= 0) return 0.0;
  return std::min(std::ldexp(1.0, std::min(attempt - 1, 5)), 30.0);
}

void ServerAnalytics::Track(const std::string& name, const std::string& presenceId, const std::string& propertiesJson)
{
  // A bad name or oversized properties throw to the caller, while a full queue below is counted
  // and the event dropped without an exception.
  if (name.empty() || name.size() > kMaxNameBytes)
    throw std::runtime_error("TrackAnalytics: name length must be 1.." + std::to_string(kMaxNameBytes) + " bytes");
  if (propertiesJson.size() > kMaxJsonBytes)
    throw std::runtime_error("TrackAnalytics: properties JSON exceeds " + std::to_string(kMaxJsonBytes) + " bytes");
  bool start = false;
  {
    std::lock_guard lock(mMutex);
    if (mQueue.size() < kMaxQueue) {
      // The id is made once, at queueing, and stays with the event through every retry, so the
      // receiver can recognize an event it gets twice.
      mQueue.push_back({Guid::Generate().ToString(), name, presenceId, propertiesJson});
      // While a batch is in flight the event just waits. OnBatchFinished starts the next batch
      // when the queue is not empty.
      start = !mInFlight;
    } else {
      ++mCounters.queueFullDrops;
      static std::atomic<int64_t> stamp{INT64_MIN};
      if (Due(stamp)) KE_LOG_WARN("TrackAnalytics: dropping event '{}' because queue is full ({})", name, kMaxQueue);
      return;
    }
  }
  // StartBatch locks mMutex itself, so it is called after the lock above has been released.
  if (start) StartBatch();
}

void ServerAnalytics::NoteMissingIdentity(const std::string& name, uint64_t clientId)
{
  {
    std::lock_guard lock(mMutex);
    // The counter is exact, while the warning below is limited to one in five seconds.
    ++mCounters.missingIdentityDrops;
  }
  static std::atomic<int64_t> stamp{INT64_MIN};
  if (Due(stamp))
    KE_LOG_WARN("TrackAnalytics: dropping client event '{}' because clientID {} has no platform presenceId", name,
                clientId);
}

void ServerAnalytics::StartBatch()
{
  if (!IsOn()) return;
  std::string body;
  int32_t attempt = 0;
  {
    std::lock_guard lock(mMutex);
    // The test and the setting of mInFlight share one lock, so two callers cannot send the same
    // events.
    if (mInFlight || mQueue.empty()) return;
    {
      std::lock_guard sharedLock(mShared->mutex);
      if (mShared->closing) return;
    }
    mInFlight = true;
    body = "{\"events\":[";
    size_t n = 0;
    // Events are copied and stay in the queue until OnBatchFinished removes them, so a failed
    // request loses none.
    for (const AnalyticsEvent& e : mQueue) {
      if (n == kMaxBatchEvents) break;
      const std::string json = AnalyticsEventJson(e);
      // The sum allows one byte for the comma and two for the closing brackets. The first event is
      // taken whatever its size, since it would otherwise block the queue for good.
      if (n > 0 && body.size() + 1 + json.size() + 2 > kMaxBatchBytes) break;
      if (n > 0) body += ',';
      body += json;
      ++n;
    }
    body += "]}";
    mBatchCount = n;
    attempt = mAttempt;
  }
  // Assigning to a std::thread that is still joinable would terminate the program, so the old one
  // is joined first.
  if (mWorker.joinable()) mWorker.join(); // the previous sender has handed its result back
  {
    std::lock_guard lock(mShared->mutex);
    // Set before the thread starts, so Shutdown cannot mistake a sender that has not begun for one
    // that has ended.
    mShared->running = true;
  }
  std::vector<std::string> headers = {"Content-Type: application/json", "X-Internal-Api-Key: " + mKey};
  // The thread captures copies and the shared block but not this, which is what lets Shutdown
  // detach it.
  mWorker = std::thread([shared = mShared, url = mUrl, body = std::move(body), headers = std::move(headers), attempt] {
    Result result;
    PostJson(url, body, headers, kRequestTimeoutMs, shared->cancel, result);
    std::unique_lock lock(shared->mutex);
    // The wait comes after a failed request and before its result is handed over, so the delay
    // passes on this thread and the frame thread goes on. A first failure, with attempt 0, is
    // retried without delay; the next one waits a second.
    if (IsRetryable(result) && attempt > 0) {
      // The back-off wait ends early at shut-down.
      shared->wake.wait_for(lock, std::chrono::duration<double>(BackoffSeconds(attempt)),
                            [&] { return shared->closing; });
    }
    if (!shared->closing) shared->result = std::move(result);
    shared->running = false;
    shared->wake.notify_all();
  });
}

void ServerAnalytics::Poll()
{
  std::optional<Result> result;
  {
    std::lock_guard lock(mShared->mutex);
    if (mShared->closing) return;
    // Swapping empties the slot, so a result is handled once. When none is there yet, the method
    // returns without waiting for the sender.
    result.swap(mShared->result);
  }
  if (!result) return;
  size_t count = 0;
  {
    std::lock_guard lock(mMutex);
    count = mBatchCount;
  }
  OnBatchFinished(*result, count);
}

void ServerAnalytics::OnBatchFinished(const Result& result, size_t n)
{
  bool retry = IsRetryable(result);
  bool acceptedAll = false;
  // Unless the reply gives a rejected count, a final failure counts the whole batch as rejected.
  int64_t rejected = static_cast<int64_t>(n);
  if (result.ok && result.status >= 200 && result.status <= 299) {
    const int32_t acknowledged = ReadCount(result.body, "acknowledged");
    const int32_t accepted = ReadCount(result.body, "accepted");
    const int32_t rejectedCount = ReadCount(result.body, "rejected");
    // For n = 10, acknowledged 10 accepts all, and so does accepted 10 when acknowledged is
    // missing. Acknowledged 7 with rejected 3 accounts for every event, so the batch ends with 3
    // rejected. Acknowledged 7 with rejected 2 leaves one event unexplained, so the whole batch is
    // sent again.
    if ((acknowledged >= 0 && static_cast<size_t>(acknowledged) >= n) ||
        (acknowledged == -1 && accepted >= 0 && static_cast<size_t>(accepted) >= n)) {
      acceptedAll = true;
      retry = false;
    } else if (acknowledged == -1 || rejectedCount == -1 ||
               static_cast<int64_t>(acknowledged) + rejectedCount < static_cast<int64_t>(n)) {
      retry = true;
    } else {
      retry = false;
    }
    if (!retry && rejectedCount != -1) rejected = rejectedCount;
  }
  std::string prefix = result.body.empty() ? result.error : result.body;
  // The reply is shortened and its control characters, except tabs, become spaces, which keeps the
  // log entry on one line.
  if (prefix.size() > kResponsePrefix) prefix.resize(kResponsePrefix);
  for (char& c : prefix)
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') c = ' ';

  bool more = false;
  {
    std::lock_guard lock(mMutex);
    // New events are added at the back, so the first n are still the ones sent. The minimum covers
    // a queue that has become shorter since.
    const size_t m = std::min(n, mQueue.size());
    if (acceptedAll) {
      mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(m));
      mCounters.accepted += m;
      mAttempt = 0;
    } else if (retry) {
      ++mCounters.retries;
      // The events stay queued, and the higher attempt number lengthens the wait after another
      // failure.
      mAttempt = std::min(mAttempt + 1, kMaxAttempt);
    } else {
      mQueue.erase(mQueue.begin(), mQueue.begin() + static_cast<std::ptrdiff_t>(m));
      // The count comes from the server's reply, so it is held within 0 to m. A larger one would
      // make the unsigned m - r wrap around.
      const size_t r = std::min<size_t>(m, static_cast<size_t>(std::max<int64_t>(rejected, 0)));
      mCounters.accepted += m - r;
      mCounters.permanentRejected += r;
      mAttempt = 0;
      KE_LOG_WARN("TrackAnalytics final_drop status={} events={} response_prefix='{}' "
                  "counters={{accepted:{},retries:{},permanent_rejected:{},queue_full_drops:{},"
                  "missing_identity_drops:{}}}",
                  result.status, r, prefix, mCounters.accepted, mCounters.retries, mCounters.permanentRejected,
                  mCounters.queueFullDrops, mCounters.missingIdentityDrops);
    }
    mInFlight = false;
    more = !mQueue.empty();
  }
  // No delay is needed before a retry, because the sender has already waited before handing over
  // its result.
  if (more) StartBatch();
}

void ServerAnalytics::Shutdown()
{
  {
    std::lock_guard lock(mShared->mutex);
    // closing is set before the cancel and the wake, so a sender that they release sees it and
    // stores no result.
    mShared->closing = true;
    mShared->result.reset();
  }
  mShared->cancel->store(true);
  mShared->wake.notify_all();
  {
    std::lock_guard lock(mMutex);
    // Events still queued are discarded; shutting down does not try to send them.
    mQueue.clear();
    mInFlight = false;
  }
  // A second call ends here, since the first one joined or detached the worker. The destructor can
  // therefore follow an explicit call.
  if (!mWorker.joinable()) return;
  // The cancelled transfer and the woken wait end at once; a sender stuck anyway is left
  // to finish on its own with only the shared state.
  std::unique_lock lock(mShared->mutex);
  const bool ended = mShared->wake.wait_for(lock, kShutdownWait, [&] { return !mShared->running; });
  lock.unlock();
  // One of the two must happen, because destroying a joinable std::thread terminates the program.
  if (ended) mWorker.join();
  else mWorker.detach();
}

AnalyticsCounters ServerAnalytics::GetCounters() const
{
  std::lock_guard lock(mMutex);
  // The copy is made under the lock, so the counters belong to one moment.
  return mCounters;
}

size_t ServerAnalytics::GetQueueSize() const
{
  std::lock_guard lock(mMutex);
  return mQueue.size();
}

bool ServerAnalytics::IsInFlight() const
{
  std::lock_guard lock(mMutex);
  return mInFlight;
}

// ---------------------------------------------------------------------------------------
// Heartbeat

struct ServerHeartbeat::Shared
{
  // Whichever thread changes this from false to true owns the next request, and its sender clears
  // it at the end.
  std::atomic<bool> inFlight{false};
  // Set when a heartbeat is wanted while another is running. Three such calls lead to one more
  // request, sent by Frame with the count current at that time.
  std::atomic<bool> pending{false};
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex mutex;
  std::condition_variable ended;
  bool closing = false;
};

ServerHeartbeat::ServerHeartbeat(std::string url, std::string apiKey, double period)
  : mUrl(std::move(url)), mKey(std::move(apiKey)), mPeriod(period), mShared(std::make_shared<Shared>())
{
  if (IsOn()) network::http::GlobalInit();
}

// A wait of zero lets the destructor return at once. The detached sender keeps the shared block
// alive until it ends.
ServerHeartbeat::~ServerHeartbeat() { Shutdown(0.0); }

bool ServerHeartbeat::IsInFlight() const { return mShared->inFlight.load(); }

void ServerHeartbeat::Post(uint64_t clientCount)
{
  if (!IsOn()) return;
  {
    std::lock_guard lock(mShared->mutex);
    if (mShared->closing) return;
  }
  bool expected = false;
  // The receiving thread and the frame thread may both call Post. The exchange lets one through,
  // and the other leaves a pending mark instead of its count.
  if (!mShared->inFlight.compare_exchange_strong(expected, true)) {
    mShared->pending.store(true);
    return;
  }
  // The request about to go out carries a current count, so it also answers an earlier pending
  // mark.
  mShared->pending.store(false);
  std::vector<std::string> headers = {"Content-Type: application/json"};
  // Unlike analytics, which sends the key header with every batch, the heartbeat leaves it out
  // when no key is set.
  if (!mKey.empty()) headers.push_back("X-Internal-Api-Key: " + mKey);
  std::string body = "{\"connected_clients\": " + std::to_string(clientCount) + "}";
  try {
    std::thread([shared = mShared, url = mUrl, body = std::move(body), headers = std::move(headers)] {
      ServerAnalytics::Result result;
      if (!PostJson(url, body, headers, kRequestTimeoutMs, shared->cancel, result) && !shared->cancel->load())
        KE_LOG_WARN("nb-platform heartbeat POST to '{}' failed (status={}): {}", url, result.status, result.error);
      // The flag is cleared under the mutex so that Shutdown cannot miss the notification between
      // testing the flag and going to sleep.
      std::lock_guard lock(shared->mutex);
      shared->inFlight.store(false);
      shared->ended.notify_all();
    }).detach();
  } catch (const std::exception& e) {
    // No sender exists to clear the flag if the thread could not start, and leaving it set would
    // block every later heartbeat.
    mShared->inFlight.store(false);
    KE_LOG_ERROR("ServerHeartbeat::Post: the sender thread could not start ({})", e.what());
  }
}

void ServerHeartbeat::MarkPending()
{
  if (IsOn()) mShared->pending.store(true);
}

void ServerHeartbeat::Frame(double now, uint64_t clientCount)
{
  if (!IsOn()) return;
  // A pending heartbeat goes out as soon as the running one has ended, even when the period is 0.
  // It leaves mNextTime alone, so the regular schedule does not move.
  if (mShared->pending.load() && !mShared->inFlight.load()) {
    Post(clientCount);
    return;
  }
  if (mPeriod > 0.0 && now >= mNextTime) {
    // The next time counts from now and not from the missed due time, so a long pause is followed
    // by one heartbeat and not a burst.
    mNextTime = now + mPeriod;
    Post(clientCount);
  }
}

void ServerHeartbeat::Shutdown(double waitSeconds)
{
  std::unique_lock lock(mShared->mutex);
  // From here on Post returns early. The wait below releases the mutex while it sleeps, which the
  // sender needs to clear inFlight.
  mShared->closing = true;
  mShared->cancel->store(true);
  if (waitSeconds > 0.0)
    mShared->ended.wait_for(lock, std::chrono::duration<double>(waitSeconds), [&] { return !mShared->inFlight.load(); });
}

} // namespace ke::studio
