#include "ShellServices.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"

#include <atomic>

namespace ke::studio {

namespace {
ShellServices gStandIn;
std::atomic<ShellServices*> gInstalled{nullptr};
} // namespace

ShellServices& GetShellServices()
{
  ShellServices* installed = gInstalled.load(std::memory_order_acquire);
  return installed ? *installed : gStandIn;
}

void SetShellServices(ShellServices* services) { gInstalled.store(services, std::memory_order_release); }

StreamSettings ShellServices::GetVoxelStreamSettings() const
{
  return MakeVoxelStreamSettings(GetUIStreamSettings(), GetCommandLine());
}

StreamSettings MakeVoxelStreamSettings(const StreamSettings& uiStream, const CommandLine* commandLine)
{
  StreamSettings voxel = uiStream;
  voxel.name = "voxel-stream";
  voxel.streamingVersion = 41;
  voxel.portOffset = 0;
  voxel.port = 57313;
  if (commandLine && commandLine->HasOption("server-port")) {
    const int32_t wanted = commandLine->GetOptionInt("server-port", 0);
    if (wanted < 1 || wanted > 65535)
      KE_LOG_ERROR("ShellServices::MakeVoxelStreamSettings: server-port {} is outside 1..65535; keeping port {}",
                   wanted, voxel.port);
    else
      voxel.port = static_cast<uint16_t>(wanted);
  }
  return voxel;
}

} // namespace ke::studio
