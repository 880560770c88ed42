// The client's stored sign-in: the still-valid access token of "nb_auth.json", its
// refresh, the sign-in worker (one detached thread at a time) and the sign-out. Only a
// refusal by the sign-in service ends a stored session; a service that cannot be reached
// leaves it for a later try. No token ever reaches a log line.
#include "Client.h"

#include "Core/Log/Log.h"
#include "Core/XNode.h"
#include "Network/Stream/PlexaManager.h"

#include <chrono>
#include <thread>

namespace ke::studio {

namespace {

int64_t UnixNow()
{
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

deviceauth::AuthConfig Client::DefaultAuthConfig() { return {GetSignInServiceUrl(), "Kelvane", "nimbic-platform"}; }

std::string Client::ReadStoredAccessToken()
{
  XNode root;
  if (!deviceauth::ReadStoredSession(GetAuthFile(), root)) return {};
  return deviceauth::StoredAccessToken(root, mUnixClock ? mUnixClock() : UnixNow());
}

void Client::RefreshAuthToken()
{
  std::string token = ReadStoredAccessToken();
  if (token.empty()) {
    XNode root;
    if (deviceauth::ReadStoredSession(GetAuthFile(), root)) {
      deviceauth::AuthConfig config = DefaultAuthConfig();
      std::string refreshToken;
      deviceauth::StoredSettings(root, config, refreshToken);
      deviceauth::TokenRecord record;
      RefreshOutcome outcome = RefreshOutcome::Refused;
      if (!refreshToken.empty()) {
        if (mRefreshFlow) {
          outcome = mRefreshFlow(config, refreshToken, record);
        } else {
          bool refused = false;
          outcome = deviceauth::Refresh(config, refreshToken, record, &refused)
                      ? RefreshOutcome::Refreshed
                      : (refused ? RefreshOutcome::Refused : RefreshOutcome::Unreachable);
        }
      }
      if (outcome == RefreshOutcome::Refreshed) {
        if (deviceauth::WriteStoredSession(GetAuthFile(), record, config)) {
          token = record.accessToken;
          KE_LOG_INFO("sign-in: refreshed the session for '{}'", record.user);
        } else {
          KE_LOG_ERROR("Client::RefreshAuthToken: the refreshed session could not be stored ({})",
                       GetAuthFile().ToString());
        }
      } else if (outcome == RefreshOutcome::Refused) {
        FileSystem::Remove(GetAuthFile());
        KE_LOG_INFO("sign-in: session expired, signed out");
      } else {
        KE_LOG_WARN("Client::RefreshAuthToken: the sign-in service could not be reached, session kept ({})",
                    config.authBase);
      }
    }
  }
  network::PlexaManager::Instance().SetAccessToken(token);
}

void Client::SignIn()
{
  if (mSignIn) {
    std::lock_guard<std::mutex> lock(mSignIn->mutex);
    if (mSignIn->running) return;
  }
  auto state = std::make_shared<SignInState>();
  state->running = true;
  mSignIn = state;
  const FilePath path = GetAuthFile();
  SignInFlow flow = mSignInFlow ? mSignInFlow : SignInFlow(DeviceCodeSignIn);
  std::thread(SignInWorker, state, path, std::move(flow)).detach();
}

void Client::SignInWorker(std::shared_ptr<SignInState> state, FilePath path, SignInFlow flow)
{
  const deviceauth::AuthConfig config = DefaultAuthConfig();
  deviceauth::TokenRecord record;
  std::string error;
  bool ok = false;
  try {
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
  state->running = false;
}

void Client::CancelSignIn(double waitSeconds)
{
  if (!mSignIn) return;
  {
    std::lock_guard<std::mutex> lock(mSignIn->mutex);
    mSignIn->cancelled = true;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(waitSeconds);
  while (std::chrono::steady_clock::now() < end) {
    {
      std::lock_guard<std::mutex> lock(mSignIn->mutex);
      if (!mSignIn->running) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void Client::SignOut()
{
  XNode root;
  if (deviceauth::ReadStoredSession(GetAuthFile(), root)) {
    deviceauth::AuthConfig config = DefaultAuthConfig();
    std::string refreshToken;
    deviceauth::StoredSettings(root, config, refreshToken);
    if (mRevokeFlow) mRevokeFlow(config, refreshToken);
    else deviceauth::Revoke(config, refreshToken);
  }
  if (mSignIn) {
    std::lock_guard<std::mutex> lock(mSignIn->mutex);
    mSignIn->cancelled = true;
    mSignIn->prompt.clear();
    mSignIn->error.clear();
    FileSystem::Remove(GetAuthFile());
  } else {
    FileSystem::Remove(GetAuthFile());
  }
  network::PlexaManager::Instance().SetAccessToken(std::string());
  KE_LOG_INFO("SignOut: cleared maker session");
}

} // namespace ke::studio
