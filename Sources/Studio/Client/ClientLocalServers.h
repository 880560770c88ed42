// The standalone app's search for its local server, a part the client owns: its steps
// (look for a running server, launch one, wait for its ports file), the host every connect
// uses while set and the start-up message for the player. Only the frame thread touches it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ke::studio {

class LocalServerSearch {
public:
  // What the search reaches outside the client; tests replace it. streamState: the UI
  // stream's state (0 without one); launch: starts the server (argument vector,
  // detached); connect: connects both streams to a host.
  struct Hooks {
    std::function<int()> streamState;
    std::function<bool(const std::vector<std::string>&)> launch;
    std::function<void(const std::string&)> connect;
  };

  // One frame of the search. The client lends its UI stream's state and its connect;
  // installed hooks take their place.
  void Update(double now, const std::function<int()>& streamState, const std::function<void(const std::string&)>& connect);

  // "standalone-server-ip", or "localhost" without it.
  static std::string GetStandaloneServerAddress();
  // The switch the launched server gets: "--standalone-server", or a developer flavour's.
  static std::string GetLocalServerSwitch();

  bool IsLookingOrWaiting() const { return mLooking || mWaiting; }
  const std::string& GetStartupMessage() const { return mStartupMessage; }
  void SetStartupMessage(std::string text) { mStartupMessage = std::move(text); }
  const std::string& GetHost() const { return mHost; }
  void SetHost(std::string host) { mHost = std::move(host); }
  void SetHooks(Hooks hooks) { mHooks = std::move(hooks); }

private:
  uint8_t mStarted = 0;
  uint8_t mLooking = 0;
  uint8_t mLaunched = 0;
  uint8_t mWaiting = 0;
  float mRetry = 3.0f;
  float mLaunchWait = 0.0f;
  std::string mHost;
  std::string mStartupMessage;
  Hooks mHooks;
};

} // namespace ke::studio
