// The client's stored sign-in: the still-valid access token of "nb_auth.json", its
// refresh, the sign-in worker (one detached thread at a time) and the sign-out. Only a
// refusal by the sign-in service ends a stored session; a service that cannot be reached
// leaves it for a later try. No token ever reaches a log line.
#include "ClientSignIn.h"

#include "Core/File/FileSystem.h"

#include "Core/Log/Log.h"
#include "Core/XNode.h"
#include "Network/Stream/PlexaManager.h"

#include <chrono>
#include <thread>

namespace ke::studio {

namespace {

// Moves an access token between the session file, the sign-in service and PlexaManager.
// RefreshAuthToken reads or renews the token and passes it on, while SignIn starts a Worker that
// only stores a session in the file. One State is made per sign-in and shared by mState and its
// thread, and its mutex orders the worker's file write against the removal in SignOut. mState
// itself is read and replaced without a lock, so SignIn, Cancel and SignOut belong on one thread.
int64_t WallUnixNow()
{
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

int64_t SignInSession::UnixNow() const { return mUnixClock ? mUnixClock() : WallUnixNow(); }

deviceauth::AuthConfig SignInSession::DefaultAuthConfig() { return {GetSignInServiceUrl(), "Kelvane", "nimbic-platform"}; }

std::string SignInSession::ReadStoredAccessToken(const FilePath& authFile) const
{
  XNode root;
  if (!deviceauth::ReadStoredSession(authFile, root)) return {};
  return deviceauth::StoredAccessToken(root, UnixNow());
}

void SignInSession::RefreshAuthToken(const FilePath& authFile)
{
  std::string token = ReadStoredAccessToken(authFile);
  if (token.empty()) {
    XNode root;
    if (deviceauth::ReadStoredSession(authFile, root)) {
      deviceauth::AuthConfig config = DefaultAuthConfig();
      std::string refreshToken;
      deviceauth::StoredSettings(root, config, refreshToken);
      deviceauth::TokenRecord record;
      // Refused is the starting value, so a stored session without a refresh token is handled like
      // one the service turned down: its file is removed below.
      RefreshOutcome outcome = RefreshOutcome::Refused;
      if (!refreshToken.empty()) {
        if (mRefreshFlow) {
          outcome = mRefreshFlow(config, refreshToken, record);
        } else {
          // A failed Refresh that leaves this false counts as Unreachable, which keeps the file.
          bool refused = false;
          outcome = deviceauth::Refresh(config, refreshToken, record, &refused)
                      ? RefreshOutcome::Refreshed
                      : (refused ? RefreshOutcome::Refused : RefreshOutcome::Unreachable);
        }
      }
      if (outcome == RefreshOutcome::Refreshed) {
        if (deviceauth::WriteStoredSession(authFile, record, config)) {
          // Taken over only once the file is written; after a failed write the token stays empty.
          token = record.accessToken;
          KE_LOG_INFO("sign-in: refreshed the session for '{}'", record.user);
        } else {
          KE_LOG_ERROR("Client::RefreshAuthToken: the refreshed session could not be stored ({})",
                       authFile.ToString());
        }
      } else if (outcome == RefreshOutcome::Refused) {
        FileSystem::Remove(authFile);
        KE_LOG_INFO("sign-in: session expired, signed out");
      } else {
        KE_LOG_WARN("Client::RefreshAuthToken: the sign-in service could not be reached, session kept ({})",
                    config.authBase);
      }
    }
  }
  // Reached on every path: when no token could be had, the empty string replaces whatever the
  // network layer held before.
  network::PlexaManager::Instance().SetAccessToken(token);
}

void SignInSession::SignIn(const FilePath& authFile)
{
  if (mState) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    // Only a running sign-in blocks a new one. A cancelled worker still counts as running until it
    // clears the flag itself.
    if (mState->running) return;
  }
  auto state = std::make_shared<State>();
  // Set here and not in the worker, so a second SignIn made before the thread gets going already
  // returns early.
  state->running = true;
  mState = state;
  Flow flow = mFlow ? mFlow : Flow(DeviceCodeSignIn);
  // The thread gets its own reference to the state and copies of path and flow, so it does not
  // touch this SignInSession and may outlive it.
  std::thread(Worker, state, authFile, std::move(flow)).detach();
}

void SignInSession::Worker(std::shared_ptr<State> state, FilePath path, Flow flow)
{
  const deviceauth::AuthConfig config = DefaultAuthConfig();
  deviceauth::TokenRecord record;
  std::string error;
  bool ok = false;
  // A std::exception leaving the thread function would end the program through std::terminate; its
  // text becomes the error instead.
  try {
    // Called without the mutex, because the flow locks it itself and std::mutex is not recursive.
    ok = flow(*state, config, record, error);
  } catch (const std::exception& e) {
    error = e.what();
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  // Sign-out and shut-down set the flag under this lock: once it is set nothing is stored.
  if (ok && !state->cancelled) {
    if (deviceauth::WriteStoredSession(path, record, config)) {
      KE_LOG_INFO("sign-in: signed in as '{}'", record.user);
    } else {
      ok = false;
      error = "the session could not be stored";
      KE_LOG_ERROR("Client::SignInWorker: the session could not be stored ({})", path.ToString());
    }
  }
  if (state->cancelled) error.clear();
  else if (!ok) state->error = error;
  state->prompt.clear();
  // Cleared last and under the lock, so whoever sees false here finds the file and the error
  // settled.
  state->running = false;
}

void SignInSession::Cancel(double waitSeconds)
{
  if (!mState) return;
  {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->cancelled = true;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  while (std::chrono::steady_clock::now() < end) {
    {
      // The inner scope frees the mutex before the sleep; the worker needs it to finish.
      std::lock_guard<std::mutex> lock(mState->mutex);
      if (!mState->running) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void SignInSession::SignOut(const FilePath& authFile)
{
  XNode root;
  if (deviceauth::ReadStoredSession(authFile, root)) {
    deviceauth::AuthConfig config = DefaultAuthConfig();
    std::string refreshToken;
    deviceauth::StoredSettings(root, config, refreshToken);
    // Revoking comes before the removal below because the refresh token is read from that file.
    if (mRevokeFlow) mRevokeFlow(config, refreshToken);
    else deviceauth::Revoke(config, refreshToken);
  }
  if (mState) {
    std::lock_guard<std::mutex> lock(mState->mutex);
    mState->cancelled = true;
    mState->prompt.clear();
    mState->error.clear();
    FileSystem::Remove(authFile);
  } else {
    // No sign-in was started, so there is no worker to lock out.
    FileSystem::Remove(authFile);
  }
  network::PlexaManager::Instance().SetAccessToken(std::string());
  KE_LOG_INFO("SignOut: cleared maker session");
}

} // namespace ke::studio
