// The assistant bridge on the server: the calls it relays to a client go out on the UI
// stream after its tool call, and what the clients send back reaches it here. Everything
// runs on the frame thread.
#include "Server.h"

#include "Studio/Assistant/MCP.h"

#include "Core/Log/Log.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/VoxelData.h"
#include "Scene/VoxelDataResource.h"
#include "Studio/Client/Common/ShellServices.h"

namespace ke::studio {

std::string Server::CheckCaptureTarget(const Guid& id) const
{
  scene::Object* object = mScene ? mScene->FindObjectByUid(id) : nullptr;
  if (!object) return "no object with id " + id.ToString();
  const auto* voxels = static_cast<scene::VoxelData*>(object->GetVoxelData());
  const std::string named = "object " + id.ToString() + " (" + object->GetName() + ")";
  if (!voxels) return named + " has no voxel content to frame";
  // The server's voxel count is no measure of what the client draws: a streamed R-atom
  // world (the sample's Terrain) counts no voxels here and fills the client's view. The
  // client frames the object from its own voxel content and says when it has none; only a
  // scene that marks voxel content as required is refused here, as the local capture does.
  if (mScene->IsVoxelContentRequired() && voxels->mResource && voxels->mResource->GetVolume() == 0)
    return named + " has no voxel content to frame";
  return {};
}

void Server::ServeBridgeRequests(MCP& bridge)
{
  if (bridge.IsClientErrorsRequestPending()) {
    std::vector<uint64_t> asked;
    for (auto& [id, context] : mClientContexts) {
      if (!context) continue;
      context->RequestClientLuaErrors();
      asked.push_back(id);
    }
    bridge.MarkClientErrorsRequestSent(asked);
  }
  if (bridge.IsClientRunLuaPending()) {
    if (const std::shared_ptr<ClientContext> context = GetClientContext(bridge.GetClientRunLuaClientId())) {
      context->RequestRunLuaOnClient(bridge.GetClientRunLuaCode());
      bridge.MarkClientRunLuaSent();
    } else {
      bridge.FailClientRunLuaNotFound();
    }
  }
  if (bridge.IsClientScreenshotPending()) {
    const std::shared_ptr<ClientContext> context = GetClientContext(bridge.GetClientScreenshotClientId());
    const MCP::ClientCapture& c = bridge.GetClientScreenshotRequest();
    if (!context) {
      bridge.FailClientScreenshotNotFound();
    } else if (std::string failure = c.hasTarget ? CheckCaptureTarget(c.targetId) : std::string(); !failure.empty()) {
      bridge.OnClientScreenshotResult({}, failure);
    } else {
      ScreenshotRequest request;
      request.useCurrentView = c.useCurrentCamera ? 1 : 0;
      request.maxWidth = c.maxWidth;
      request.maxHeight = c.maxHeight;
      request.jpegQuality = c.jpegQuality;
      for (int i = 0; i < 3; ++i) {
        request.cameraPosition[i] = c.cameraPos[i];
        request.cameraRotation[i] = c.cameraRot[i];
      }
      request.useTargetObject = c.hasTarget ? 1 : 0;
      request.targetObjectId = c.targetId;
      request.targetDistance = c.targetDistance;
      context->RequestScreenshot(request);
      bridge.MarkClientScreenshotSent();
    }
  }
}

void Server::OnBridgeAnswer(uint64_t clientId, uint16_t type, ChunkFields& fields)
{
  MCP* bridge = GetShellServices().GetMCP();
  if (!bridge || !bridge->IsOnServer()) return;
  switch (type) {
  case UIBufferChunk::GetLuaErrorsFromClientResult:
    bridge->OnReceiveClientErrors(clientId, std::get<std::vector<std::string>>(fields.at(0)));
    break;
  case UIBufferChunk::RunLuaOnClientFromServerResult: {
    RunLuaRecord record;
    record.code = std::move(std::get<std::string>(fields.at(0)));
    record.requestId = std::get<uint64_t>(fields.at(1));
    // The sender, whatever the record says: only the client the run went to may answer it.
    record.clientId = clientId;
    record.results = std::move(std::get<std::vector<std::string>>(fields.at(3)));
    record.errors = std::move(std::get<std::vector<std::string>>(fields.at(4)));
    record.prints = std::move(std::get<std::vector<std::string>>(fields.at(5)));
    bridge->OnReceiveClientRunLuaResult(record);
    break;
  }
  case UIBufferChunk::MCPScreenshotResult: {
    // A late answer (after the call timed out) or another client's must not answer the
    // next call.
    if (!bridge->IsWaitingForClientScreenshot(clientId)) {
      KE_LOG_WARN("Server::OnBridgeAnswer: client {} sent a screenshot nobody waits for ({})", clientId, "ignored");
      break;
    }
    if (std::get<uint8_t>(fields.at(0)) != 0) {
      const std::string& bytes = std::get<ChunkBytes>(fields.at(1)).bytes;
      bridge->OnClientScreenshotResult(std::vector<uint8_t>(bytes.begin(), bytes.end()), {});
    } else {
      bridge->OnClientScreenshotResult({}, std::get<std::string>(fields.at(1)));
    }
    break;
  }
  default:
    break;
  }
}

void Server::OnBridgeClientGone(uint64_t clientId)
{
  MCP* bridge = GetShellServices().GetMCP();
  if (!bridge || !bridge->IsOnServer()) return;
  if (bridge->IsWaitingForClientScreenshot(clientId)) bridge->OnClientScreenshotResult({}, {});
  bridge->SkipClientErrorsAnswer(clientId);
}

} // namespace ke::studio
