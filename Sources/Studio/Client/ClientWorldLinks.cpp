// World links and the pending hand-off poll.
#include "ClientWorldLinks.h"

#include "Client.h"

#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Core/Thread/ThreadPool.h"
#include "Core/UI/WorldLink.h"
#include "Network/Stream/PlexaManager.h"
#include "Studio/Client/Common/ShellServices.h"

#include <chrono>
#include <cmath>
#include <exception>

namespace ke::studio {

using network::ClientConnectionState;
using network::ClientStream;

namespace {

constexpr double kHandoffPeriod = 2.0;
// With an unchanged token the poll runs at this slower pace. A token polled at second 100 is asked
// about again from 130, while a different token is asked about at the next two-second turn.
constexpr double kSameTokenPause = 30.0;
const char* const kDefaultPlatformUrl = "https://nimbic.com";

double WallSeconds()
{
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

WorldLinks::WorldLinks(Client& client) : mClient(client), mHandoffResults(std::make_shared<HandoffQueue>(false))
{
  mHandoffResults->Start();
}

void WorldLinks::StopResults() { mHandoffResults->Stop(true); }

void WorldLinks::WaitForTasks()
{
  // The futures are swapped out so that the wait happens without mTaskLock held. A request added
  // after the swap is not waited for here.
  std::vector<std::future<void>> handoffs;
  {
    std::lock_guard<std::mutex> lock(mTaskLock);
    handoffs.swap(mHandoffTasks);
  }
  for (std::future<void>& task : handoffs)
    if (task.valid()) task.wait();
}

void WorldLinks::TellListeners(const std::string& link) const
{
  for (const auto& listener : mWorldLinkListeners) listener(link);
}

std::string WorldLinks::WorldUrlKey(const std::string& url)
{
  std::string key = ParsePlatformLink(url);
  if (key.empty()) {
    const size_t first = url.find_first_not_of(" \t\r\n");
    const size_t last = url.find_last_not_of(" \t\r\n");
    key = first == std::string::npos ? std::string() : url.substr(first, last - first + 1);
  }
  key = key.substr(0, key.find_first_of("?#"));
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}


bool WorldLinks::TakePendingWorldOpen()
{
  // The flag is consumed whatever the outcome: a pending open with no URL, or one that is refused,
  // is not tried again on a later call.
  const bool pending = mPendingWorldOpen && !mClient.GetPlexaURL().empty();
  mPendingWorldOpen = false;
  if (!pending) return false;
  if (!mClient.NeedsRestartToOpen(mClient.GetPlexaURL())) return true;
  mClient.BlockWorldSwitch(mClient.GetPlexaURL());
  return false;
}


void WorldLinks::PollPendingHandoff()
{
  ShellServices& shell = GetShellServices();
  if (shell.HostsServer() || shell.IsStandaloneServer() || mPollInFlight || mPendingWorldOpen || BothStreamsReadyOrConnected() ||
      !mClient.GetConnectionStatus().empty())
    return;
  // Time is taken in whole seconds: after a poll at 100.7 the next is due at 102, not 102.7.
  const double now = std::floor(mWallClock ? mWallClock() : WallSeconds());
  if (now < mHandoffDue) return;
  // Moved on before the token is read, so that without a stored token the file is still read only
  // once per period.
  mHandoffDue = now + kHandoffPeriod;
  const std::string token = mClient.GetSignIn().ReadStoredAccessToken(mClient.GetAuthFile());
  if (token.empty()) return;
  if (token == mLastPolledToken && now < mSameTokenUntil) return;
  mLastPolledToken = token;
  mSameTokenUntil = now + kSameTokenPause;
  // Only ProcessPendingHandoffResults clears this, so each request has to push a result, even an
  // empty one, or polling ends for good.
  mPollInFlight = true;
  const CommandLine* options = shell.GetCommandLine();
  const std::string base = options && options->HasOption("platform-url") ? options->GetOption("platform-url", "")
                                                                         : std::string(kDefaultPlatformUrl);
  if (mHandoffRequest) {
    mHandoffResults->Push(mHandoffRequest(base, token));
    return;
  }
  PollPendingHandoff(base, token);
}


void WorldLinks::PollPendingHandoff(const std::string& platformBase, const std::string& accessToken)
{
  // The task holds the queue weakly: an answer that arrives after the queue is gone is dropped,
  // and the task never touches this object.
  std::weak_ptr<HandoffQueue> results = mHandoffResults;
  std::lock_guard<std::mutex> lock(mTaskLock);
  // Finished futures are dropped at each new request, which keeps the list from growing with every
  // poll.
  std::erase_if(mHandoffTasks,
                [](std::future<void>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  mHandoffTasks.push_back(GetLongThreadPool().TaskWithResult([results, platformBase, accessToken] {
    HandoffResult result;
    try {
      network::PendingHandoffV1 answer;
      const bool pending = network::PlexaManager::Instance().GetPendingHandoff(platformBase, accessToken, answer);
      result.pending = pending;
      result.plexaUrl = ParsePlatformLink(answer.url_with_code.empty() ? answer.url : answer.url_with_code);
      result.code = answer.code;
    } catch (const std::exception& e) {
      KE_LOG_WARN("Client::PollPendingHandoff: the request failed ({})", e.what());
      // Resets whatever was filled in before the throw; the empty result is still pushed below and
      // lets the next poll start.
      result = HandoffResult{};
    }
    if (auto queue = results.lock()) queue->Push(std::move(result));
  }));
}


void WorldLinks::ProcessPendingHandoffResults()
{
  KELog::Scope scope("SUFi/Client Pending Handoff Results");
  std::vector<HandoffResult> answers = mHandoffResults->PopAll();
  for (HandoffResult& answer : answers) {
    mPollInFlight = false;
    // Checked again because a connection or another open may have begun while the request ran, or
    // through an earlier answer of this same batch.
    if (!answer.pending || answer.plexaUrl.empty() || BothStreamsReadyOrConnected() || mPendingWorldOpen ||
        !mClient.GetConnectionStatus().empty())
      continue;
    KE_LOG_INFO("pending handoff {} -> opening '{}'", answer.code, RedactUrlQuery(answer.plexaUrl));
    mClient.OnUniversalLink(answer.plexaUrl);
  }
}

} // namespace ke::studio
