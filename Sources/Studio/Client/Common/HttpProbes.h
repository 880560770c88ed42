// The HTTP lifetime self-tests: a loopback request that must be cancelled at shut-down,
// and a delayed loopback download that a script rebuild (reset probe) or a world
// switch (world-switch probe) must keep from writing its file. They run only when
// the probe ports are given on the command line; the test server answering on
// 127.0.0.1 belongs to the test set-up. The client's pre-update calls
// HttpResetProbe::Step once per frame; the probe reaches the client through
// HttpProbeOwner.
#pragma once

#include "Core/File/FilePath.h"

#include <cstdint>
#include <string>

namespace ke::studio {

class HttpLua;

// What the reset and world-switch probes need of their client.
class HttpProbeOwner {
public:
  virtual ~HttpProbeOwner() = default;
  virtual bool IsReady() const = 0; // connected, with its world
  virtual HttpLua& GetHttpLua() = 0;
  virtual uint32_t GetScriptGeneration() const = 0;
  virtual FilePath GetUserDataFolder() const = 0;
  virtual void RequestScriptReload() = 0; // the script state is rebuilt, which resets HttpLua
  virtual void SwitchPlexa(const std::string& url) = 0;
};

// A port option's value as a probe port; 0 (no probe) outside 1 to 65535.
uint16_t ProbePort(int64_t option);

// The client's initialisation: queues the shut-down probe when its port is valid.
void StartShutdownProbeIfAsked(HttpLua& http, int64_t portOption);

class HttpResetProbe {
public:
  // With a world-switch port the world-switch probe runs instead of the reset probe.
  HttpResetProbe(int64_t resetPortOption, int64_t worldSwitchPortOption, std::string worldSwitchUrl = "localhost");

  // One pre-update; now is the application clock in seconds.
  void Step(HttpProbeOwner& owner, double now);

  bool IsActive() const { return mPort != 0; }
  int GetStep() const { return mStep; }
  const FilePath& GetPath() const { return mPath; }

private:
  uint16_t mPort = 0;
  bool mWorldSwitch = false;
  std::string mWorldSwitchUrl;
  int mStep = 0;
  double mDeadline = 0.0;
  FilePath mPath;
};

} // namespace ke::studio
