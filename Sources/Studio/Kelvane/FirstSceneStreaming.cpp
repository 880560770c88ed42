// The world's steps of the voxel stream: the client end's start at construction, the
// per-frame streaming step of either side and the server's per-tick entity sends. The
// streaming object itself lives in game_core; these reach it through the voxel-stream
// seam (KmStreaming.h).
#include "FirstSceneSettings.h"
#include "KmStreaming.h"
#include "VPuzzleObject.h"
#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "Core/Text/CommandLine.h"
#include "Network/Stream/NetworkStreams.h"
#include "kmRendScene/kmRendKEVV.h"
#include "km_t/TLogStream.h"
#include "km_t/TmpStr.h"

namespace ke::studio {

void VoxelFirstScene::InitStreamingToThisClient()
{
  kmstreaming::GetVoxelStreamSeam().DebugEvalCtorToInitTime("FirstScene::InitStreamingToThisClient: ");
  // The loader buffer, the client-start record, the binding and the throttling options;
  // the buffer size and the options are range-checked there.
  kmstreaming::KmGetStreaming().InitStreamingToThisClient(GetCommandLine());
  // Frames the server tunnels through the main stream wait in the client's tagged inbox;
  // the stream's ingestion takes them from there each frame.
  if (mSetup.takeTunnelledFrame) {
    kmstreaming::KmGetStreaming().SetTunnelQueue(mSetup.takeTunnelledFrame);
    tunnelQueueSet = true;
  }
  VoxelStreamSettings& settings = VoxelStreamSettings::Get();
  const CommandLine* options = GetCommandLine();
  settings.clientTransfSyncLimit = options ? options->GetOptionInt64("client-transf-sync-limit", 0) : 0;
  settings.printFlowControlSummaryFreq = 0;
  settings.printServerSentPerSecond = false;
}

bool VoxelFirstScene::IsStreamClientConnected()
{
  const kmstreaming::_KmStreaming& stream = kmstreaming::KmGetStreaming();
  return stream.mClientStream &&
         stream.mClientStream->GetState() == network::ClientConnectionState::Connected;
}

namespace {

bool StreamSide(const VoxelFirstScene& scene)
{
  return scene.voxelObject ? scene.voxelObject->serverSide : kmstreaming::KmGetStreaming().HostsServer();
}

} // namespace

void VoxelFirstScene::DoStreamingStep(uint64_t frame)
{
  kmstreaming::VoxelStreamSeam& seam = kmstreaming::GetVoxelStreamSeam();
  seam.DoServerClientStreaming(StreamSide(*this), frame);
  if (frame % 5000 == 0) {
    gLog.SetAttr(KM_ATTR_YELLOW) << "Frame " << TmpStrUInt64(frame, 0, '0', ',') << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    seam.PrintStats();
  }
  if (frame % 8 == 0) seam.PublishStats();
}

void VoxelFirstScene::StreamToClients(uint64_t frame)
{
  if (!StreamSide(*this)) return;
  // The per-tick send carries the punch-through copies of the changes of entities the
  // clients already have; the scan's ordinary pass sends them reliably.
  KERendVolume::KevvRenderer().MarkClientEntityChanges(true);
  kmstreaming::GetVoxelStreamSeam().SendPerTickEntityMessagesToAllClients(frame, true);
}

} // namespace ke::studio
