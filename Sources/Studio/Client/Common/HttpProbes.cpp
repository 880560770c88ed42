#include "HttpProbes.h"

#include "HttpLua.h"

#include "Core/Log/Log.h"

namespace ke::studio {

uint16_t ProbePort(int64_t option) { return option >= 1 && option <= 65535 ? static_cast<uint16_t>(option) : 0; }

void StartShutdownProbeIfAsked(HttpLua& http, int64_t portOption)
{
  if (const uint16_t port = ProbePort(portOption)) http.StartShutdownProbe(port);
}

HttpResetProbe::HttpResetProbe(int64_t resetPortOption, int64_t worldSwitchPortOption, std::string worldSwitchUrl)
    : mWorldSwitchUrl(std::move(worldSwitchUrl))
{
  if (const uint16_t port = ProbePort(worldSwitchPortOption)) {
    mPort = port;
    mWorldSwitch = true;
  } else {
    mPort = ProbePort(resetPortOption);
  }
}

void HttpResetProbe::Step(HttpProbeOwner& owner, double now)
{
  if (mPort == 0) return;
  switch (mStep) {
  case 0:
    if (!owner.IsReady()) return;
    mPath = owner.GetUserDataFolder().Join(mWorldSwitch ? "HttpLifetimeProbe/stale-world-switch.png"
                                                        : "HttpLifetimeProbe/stale-reset.png");
    owner.GetHttpLua().StartDownloadResetProbe(mPort, mPath, owner.GetScriptGeneration());
    mDeadline = now + 2.0;
    mStep = 1;
    return;
  case 1:
    if (now < mDeadline) return;
    if (mWorldSwitch) {
      KE_LOG_INFO("HttpWorldSwitchProbe: switching during pending download");
      owner.SwitchPlexa(mWorldSwitchUrl);
      mStep = 3;
      return;
    }
    owner.RequestScriptReload();
    mDeadline = now + 5.0;
    KE_LOG_INFO("HttpResetProbe: requested Lua reset during download");
    mStep = 2;
    return;
  case 2:
    if (now < mDeadline) return;
    if (mPath.Exists())
      KE_LOG_ERROR("HttpResetProbe: stale download wrote a file");
    else
      KE_LOG_INFO("HttpResetProbe: PASSED (Lua rebuilt, stale download left no file)");
    mStep = 3;
    return;
  default: return;
  }
}

} // namespace ke::studio
