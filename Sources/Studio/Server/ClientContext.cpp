#include "ClientContext.h"

#include "Server.h"

#include "Core/Log/Log.h"
#include "Core/XFile.h"
#include "Studio/Client/Common/UIStreamMessage.h"

namespace ke::studio {

ClientPermission ParseClientPermission(const std::string& text)
{
  if (text == "Edit") return ClientPermission::Edit;
  if (text == "DevDebug") return ClientPermission::DevDebug;
  return ClientPermission::View;
}

ClientContext::ClientContext(uint64_t clientId) : mClientId(clientId) {}

void ClientContext::Init(ClientPermission permission, const FilePath& plexaFolder, Server* server)
{
  mServer = server;
  mPermission = permission;
  mPlexaFolder = plexaFolder;
  if (server) mLuaGeneration = server->GetLuaGeneration();
  mScriptsDue = 1;
  mFullScriptListDue = 1;
}

void ClientContext::SetLuaGeneration(uint32_t generation)
{
  if (generation == mLuaGeneration) return;
  mLuaGeneration = generation;
  mScriptsDue = 1;
}

void ClientContext::OnLuaClosed()
{
  // The server halves of the UI windows live in the closed state; they come with the
  // window toolkit's server context.
  mWindowResyncDue = 1;
}

void ClientContext::AddChangedScript(const std::string& relativePath) { mChangedScripts.insert(relativePath); }

bool ClientContext::ReceiveMessage(XFile& message, uint16_t& chunk, bool& changedPlexaFiles)
{
  changedPlexaFiles = false;
  // Each chunk's body is read whole, so a short one ends the message here; what the
  // chunks do on the server comes with their handlers.
  if (!ReadChunks(message, ChunkDirection::ToServer, nullptr, &chunk)) {
    KE_LOG_ERROR("ClientContext::ReceiveMessage: Unrecognized buffer chunk ({}) from client {}", chunk, mClientId);
    return false;
  }
  return true;
}

bool ClientContext::GetMessageToSend(XFile& /*message*/)
{
  // The chunks the server sends a client are written by their own writers; until they
  // exist a context has nothing to send.
  return false;
}

} // namespace ke::studio
