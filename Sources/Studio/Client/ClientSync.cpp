// Sync messages: the server's mirror of its scene for this client (script components,
// objects, remote calls). A body applies now when it belongs to the scripts the client
// Lua state was opened with, waits when it belongs to newer ones, and is dropped when
// older. Records carry no length, so a reader stops at the first it does not know.
#include "Client.h"

#include "Core/AssetLink.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaState.h"
#include "Scene/Object.h"
#include "Scene/PointLight.h"
#include "Scene/Scene.h"
#include "Scene/Script.h"
#include "Scene/Transform.h"
#include "Scene/VoxelData.h"

#include <exception>

namespace ke::studio {

namespace {

// A Guid and a one-byte string length: the least a path entry takes.
constexpr uint64_t kMinPathEntryBytes = 16 + 1;

} // namespace

scene::Object* Client::ResolveObjectPath(XFile& message)
{
  const uint32_t count = message.ReadU32();
  if (count > message.Remaining() / kMinPathEntryBytes) XFile::ThrowLoadFailed();
  scene::Object* previous = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    Guid id;
    id.Load(message);
    std::string name;
    message.ReadString(name);
    if (!mClientScene) continue;
    scene::Object* object = mClientScene->FindObjectByUid(id);
    if (!object) {
      const std::shared_ptr<scene::Object> made = mClientScene->CreateObject(previous, name);
      if (!made) return nullptr;
      if (!id.IsEmpty()) made->RegisterUid(id);
      object = made.get();
    }
    previous = object;
  }
  return previous;
}

void Client::ApplyScriptRecord(XFile& message)
{
  Guid id;
  id.Load(message);
  AssetLink link;
  link.Load(message);
  scene::Object* target = ResolveObjectPath(message);
  XFile vars;
  message.ReadBytes(vars.data);
  if (!target) {
    KE_LOG_WARN("Client::ReceiveSyncMessages - Add SC - Object path error!");
    return;
  }
  scene::Component* existing = mClientScene->FindComponentByUid(id);
  if (existing && existing->GetType() == scene::Script::kType) {
    KE_LOG_WARN("Client::ReceiveSyncMessages - Add SC - Component exists already!");
    return;
  }
  const std::shared_ptr<scene::Component> added = target->AddScript();
  if (!added) {
    KE_LOG_WARN("Client::ReceiveSyncMessages - Add SC - Add Component failed!");
    return;
  }
  auto script = std::static_pointer_cast<scene::Script>(added);
  script->SetUid(id);
  script->SetLuaFile(link);
  try {
    script->ApplySyncedVars(vars);
  } catch (const std::exception& e) {
    KE_LOG_WARN("Client::ReceiveSyncMessages - Add SC - synced variables refused ({})", e.what());
  }
  script->SetSyncToClients(true);
  mPendingScripts.push_back(std::move(script));
}

void Client::ProcessSyncMessageBody(XFile& message)
{
  using R = SyncRecordType;
  while (message.Remaining() > 0) {
    const uint16_t type = message.ReadU16();
    if (type >= static_cast<uint16_t>(R::Count)) {
      KE_LOG_ERROR("Client::ReceiveSyncMessages - wrong message type.");
      return;
    }
    switch (static_cast<R>(type)) {
    case R::AddScriptComponent:
      ApplyScriptRecord(message);
      break;
    case R::DeleteScriptComponent: {
      StartPendingScripts();
      Guid id;
      id.Load(message);
      scene::Component* c = mClientScene ? mClientScene->FindComponentByUid(id) : nullptr;
      if (!c || c->GetType() != scene::Script::kType) {
        KE_LOG_WARN("Client::ReceiveSyncMessages() - Delete SC - target Script Component not found!");
        break;
      }
      scene::Object* object = c->GetObject();
      if (!object) {
        KE_LOG_WARN("Client::ReceiveSyncMessages() - Delete SC - target Script Component has no object attached!");
        break;
      }
      if (!mClientScene->RemoveComponent(c))
        KE_LOG_WARN("Client::ReceiveSyncMessages() - Delete SC - removing the component failed!");
      if (object->GetComponents().empty()) mClientScene->DestroyObject(object);
      break;
    }
    case R::AddVoxelRenderComponent: {
      Guid id;
      id.Load(message);
      const uint64_t entity = message.ReadU64();
      scene::Object* target = ResolveObjectPath(message);
      if (!mClientScene) break;
      if (target) target->mEntityId = static_cast<int32_t>(static_cast<uint32_t>(entity));
      if (target && target->GetVoxelData()) {
        KE_LOG_WARN("Client::ReceiveSyncMessages - Add VRC - Component exists already!");
        break;
      }
      const std::shared_ptr<scene::Component> added = target ? target->AddVoxelData() : nullptr;
      if (!added) {
        KE_LOG_WARN("Client::ReceiveSyncMessages - Add - Add Component failed!");
        break;
      }
      auto voxelData = std::static_pointer_cast<scene::VoxelData>(added);
      mClientScene->OnVoxelDataChanged(voxelData.get());
      voxelData->SetUid(id);
      voxelData->SetSyncToClients(true);
      break;
    }
    case R::UpdateVoxelRenderComponent: {
      Guid id;
      id.Load(message);
      const uint64_t entity = message.ReadU64();
      message.ReadU8();
      scene::Component* c = mClientScene ? mClientScene->FindComponentByUid(id) : nullptr;
      if (c && c->GetType() == scene::VoxelData::kType && c->GetObject())
        c->GetObject()->mEntityId = static_cast<int32_t>(static_cast<uint32_t>(entity));
      else if (mClientScene)
        KE_LOG_WARN("Client::ReceiveSyncMessages - UpdateVRC - VRC not found!");
      break;
    }
    case R::DeleteVoxelRenderComponent: {
      Guid id;
      id.Load(message);
      if (!mClientScene) break;
      scene::Component* c = mClientScene->FindComponentByUid(id);
      if (!c || c->GetType() != scene::VoxelData::kType) {
        KE_LOG_WARN("Client::ReceiveSyncMessages() - Delete VRC - target Script Component not found!");
        break;
      }
      scene::Object* object = c->GetObject();
      if (!object) {
        KE_LOG_WARN("Client::ReceiveSyncMessages() - Delete VRC - target Script Component has no object attached!");
        break;
      }
      mClientScene->RemoveComponent(c);
      if (object->GetComponents().empty()) mClientScene->DestroyObject(object);
      break;
    }
    case R::ScriptRpc:
      StartPendingScripts();
      if (!mClientScene) {
        // The fields are read all the same so the records after it apply.
        Guid id;
        id.Load(message);
        std::string function;
        message.ReadString(function);
        if (message.ReadU8() != 0) {
          std::string arguments;
          message.ReadBytes(arguments);
        }
      } else if (!scene::Script::ReceiveRPC(*mClientScene, message, 0)) {
        XFile::ThrowLoadFailed();
      }
      break;
    case R::ResetScene:
      message.ReadU64();
      if (mClientScene) {
        mClientScene->DestroyAllObjects();
        // An empty full list empties the synced lights.
        XFile none;
        scene::PointLightSyncSender::WriteFull({}, none);
        mClientScene->ApplyPointLightSync(none);
      }
      break;
    case R::Objects:
      if (mClientScene) mClientScene->ApplyObjectPath(message);
      else {
        std::string skipped;
        message.ReadBytes(skipped);
      }
      break;
    case R::DeleteObject:
      if (mClientScene) mClientScene->ApplyObjectRemoved(message);
      else {
        Guid id;
        id.Load(message);
      }
      break;
    case R::PointLights: {
      XFile lights;
      message.ReadBytes(lights.data);
      if (!mClientScene) break;
      try {
        mClientScene->ApplyPointLightSync(lights);
      } catch (const std::exception& e) {
        // A bad light list changes nothing; the records after it still apply.
        KE_LOG_ERROR("Client::ReceiveSyncMessages - point lights refused ({})", e.what());
      }
      break;
    }
    case R::Particles: {
      XFile particles;
      message.ReadBytes(particles.data);
      if (!mClientScene) break;
      KELog::ScopeBegin("SUFi/Client Particles Apply");
      try {
        mClientScene->ApplyRemoteParticles(particles);
      } catch (const std::exception& e) {
        // The records after a bad particle message still apply.
        KE_LOG_ERROR("Client::ReceiveSyncMessages - particles refused ({})", e.what());
      }
      KELog::ScopeEnd("SUFi/Client Particles Apply");
      break;
    }
    default:
      return;
    }
  }
}

void Client::CollectActiveParticles(std::vector<std::shared_ptr<scene::Component>>& out)
{
  out.clear();
  if (mClientScene) mClientScene->CollectActiveParticles(out);
}

void Client::CollectPointLights(std::vector<scene::PointLightRecord>& out)
{
  out.clear();
  if (!mClientScene) return;
  mClientScene->CollectPointLights(out, false);
  // The server's lights carry its world position. One whose anchor (or an ancestor of it) moves here
  // on its own, because this client animates it or owns it, is re-placed at the anchor as it stands here.
  for (scene::PointLightRecord light : mClientScene->GetRemotePointLights()) {
    scene::Object* anchor = light.anchorUid.IsEmpty() ? nullptr : mClientScene->FindObjectByUid(light.anchorUid);
    if (anchor && anchor->GetTransform()) {
      scene::Object* walk = anchor;
      while (walk && walk->mReceiveTransform) {
        if (mClientId > 0 && static_cast<int64_t>(walk->mOwner) == mClientId) break;
        walk = walk->GetParent().get();
      }
      if (walk) {
        const TVector3<float> world = anchor->GetTransform()->LocalToWorld(
            TVector3<float>(light.anchorLocalPos[0], light.anchorLocalPos[1], light.anchorLocalPos[2]));
        light.worldPos[0] = world.x;
        light.worldPos[1] = world.y;
        light.worldPos[2] = world.z;
      }
    }
    out.push_back(light);
  }
}

} // namespace ke::studio
