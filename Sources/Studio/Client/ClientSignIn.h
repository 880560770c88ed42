// The client's stored sign-in, a part the client owns: the running sign-in (shared with
// its detached worker thread, which may outlive the client's reference; the state's mutex
// guards what both touch), the flows tests replace and the clock of the stored-token
// rules. The frame thread calls everything here but the worker; the session file is the
// client's "nb_auth.json", passed in. No token ever reaches a log line.
#pragma once

#include "Core/File/FilePath.h"
#include "Studio/Client/Common/DeviceAuth.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace ke::studio {

class SignInSession {
public:
  struct State {
    std::mutex mutex;
    std::string prompt; // user code, a tab, the complete verification address
    std::string error;
    bool running = false;
    // Set by SignOut: a worker still running must not store its session afterwards.
    bool cancelled = false;
  };
  // The device-code flow of the worker (tests replace it): true with the record filled.
  using Flow = std::function<bool(State& state, const deviceauth::AuthConfig& config, deviceauth::TokenRecord& record,
                                  std::string& error)>;
  enum class RefreshOutcome { Refreshed, Refused, Unreachable };
  using RefreshFlow = std::function<RefreshOutcome(const deviceauth::AuthConfig& config, const std::string& refreshToken,
                                                   deviceauth::TokenRecord& record)>;
  using RevokeFlow = std::function<void(const deviceauth::AuthConfig& config, const std::string& refreshToken)>;

  static deviceauth::AuthConfig DefaultAuthConfig();
  // The sign-in service's base address: the setting "Platform/SignInUrl", https by default.
  static std::string GetSignInServiceUrl();
  // The worker's device-code flow: true with the record filled; false with the error
  // (empty when the sign-in was cancelled).
  static bool DeviceCodeSignIn(State& state, const deviceauth::AuthConfig& config, deviceauth::TokenRecord& record,
                               std::string& error);
  // The body of the detached sign-in thread: the flow, then the session stored unless
  // the sign-in was cancelled meanwhile (checked under the state's mutex).
  static void Worker(std::shared_ptr<State> state, FilePath path, Flow flow);

  std::string ReadStoredAccessToken(const FilePath& authFile) const;
  // The stored token, refreshed when it is about to expire; the network layer gets it.
  void RefreshAuthToken(const FilePath& authFile);
  void SignIn(const FilePath& authFile);
  void SignOut(const FilePath& authFile);
  // Sets the running sign-in's cancelled flag and waits up to waitSeconds for its worker.
  void Cancel(double waitSeconds);
  // The signed-in user of the session file (empty when missing, unreadable, malformed or
  // expired) and copies of the current sign-in's prompt and error.
  std::string GetAuthStatus(const FilePath& authFile) const;
  std::string GetPrompt() const;
  std::string GetError() const;
  std::shared_ptr<State> GetState() const { return mState; }

  void SetFlow(Flow flow) { mFlow = std::move(flow); }
  void SetRefreshFlow(RefreshFlow flow) { mRefreshFlow = std::move(flow); }
  void SetRevokeFlow(RevokeFlow flow) { mRevokeFlow = std::move(flow); }
  // Tests: the clock of the stored-token rules, Unix seconds.
  void SetUnixClock(std::function<int64_t()> clock) { mUnixClock = std::move(clock); }

private:
  int64_t UnixNow() const;

  std::shared_ptr<State> mState;
  Flow mFlow;
  RefreshFlow mRefreshFlow;
  RevokeFlow mRevokeFlow;
  std::function<int64_t()> mUnixClock;
};

} // namespace ke::studio
