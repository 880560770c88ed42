// The device-code sign-in as the worker thread drives it (the prompt while the user
// decides in a browser, the poll with growing waits until the service answers or the
// code expires) and the sign-in status that scripts read. The worker never holds the
// state's lock while it sleeps or talks to the sign-in service.
#include "ClientSignIn.h"

#include "Core/ConfigMapBasic.h"
#include "Core/ProgramSettings.h"
#include "Core/Log/Log.h"
#include "Core/XNode.h"

#include <chrono>
#include <thread>

namespace ke::studio {

namespace {

int64_t WallSeconds()
{
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Sleeps on the monotonic clock in short steps; false as soon as the sign-in has been
// cancelled.
bool SleepUnlessCancelled(SignInSession::State& state, int64_t seconds)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      if (state.cancelled) return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(50)));
  }
}

} // namespace

std::string SignInSession::GetSignInServiceUrl()
{
  return GlobalConfig::Get().Get<std::string>(KE_SETTING("Platform/SignInUrl"), std::string("https://auth.nimbic.com"));
}

bool SignInSession::DeviceCodeSignIn(State& state, const deviceauth::AuthConfig& config, deviceauth::TokenRecord& record,
                              std::string& error)
{
  const deviceauth::BeginResult begin = deviceauth::Begin(config);
  if (!begin.error.empty() || begin.deviceCode.empty()) {
    error = begin.error.empty() ? "could not start sign-in" : begin.error;
    return false;
  }
  const std::string& address = begin.verificationUriComplete.empty() ? begin.verificationUri
                                                                     : begin.verificationUriComplete;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.prompt = begin.userCode + "\t" + address;
  }
  KE_LOG_INFO("sign-in: waiting for the browser, code {}", begin.userCode);
  const int64_t deadline = WallSeconds() + (begin.expiresIn > 0 ? begin.expiresIn : 600);
  int64_t wait = begin.interval > 0 ? begin.interval : 5;
  for (;;) {
    if (!SleepUnlessCancelled(state, wait)) return false;
    if (WallSeconds() > deadline) {
      error = "the sign-in request timed out";
      return false;
    }
    std::string pollError;
    bool slowDown = false;
    const deviceauth::PollResult result = deviceauth::Poll(config, begin.deviceCode, record, pollError, &slowDown);
    if (result == deviceauth::SignedIn) return true;
    if (result != deviceauth::Pending) {
      error = pollError.empty() ? "sign-in failed" : pollError;
      KE_LOG_WARN("sign-in: {}", error);
      return false;
    }
    record = deviceauth::TokenRecord();
    // Each pending answer waits one second longer. A "slow_down" answer adds five seconds
    // more, as the device-authorisation protocol asks of a client: the service says so to a
    // client that polls too fast, and one that kept its pace would be told again.
    wait += slowDown ? 6 : 1;
  }
}

std::string SignInSession::GetAuthStatus(const FilePath& authFile) const
{
  XNode root;
  if (!deviceauth::ReadStoredSession(authFile, root)) return {};
  std::string user;
  if (!deviceauth::StoredUser(root, UnixNow(), user)) return {};
  return user;
}

std::string SignInSession::GetPrompt() const
{
  if (!mState) return {};
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->prompt;
}

std::string SignInSession::GetError() const
{
  if (!mState) return {};
  std::lock_guard<std::mutex> lock(mState->mutex);
  return mState->error;
}

} // namespace ke::studio
