// The client's Lua state: opening it (script API, globals, bootstrap, then no file
// loaders), closing it, and the full rebuild that restarts every script. A state that
// fails to open or to register is closed again and the client runs on without scripts.
#include "Client.h"
#include "ClientScriptLimits.h"
#include "ClientStudioHooks.h"
#include "Common/ShellServices.h"
#include "Audio/Audio.h"
#include "PUI/Manager/UI.h"

#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaState.h"
#include "Core/UI/Input.h"
#include "Scene/ConfigStore.h"
#include "Scene/Scene.h"

#include <chrono>
#include <exception>

namespace ke::studio {

LuaState* Client::GetLuaState() { return mLua && mLua->IsOpen() ? mLua.get() : nullptr; }

FileSystem::OpCounters FileSystemOpsSince(const FileSystem::OpCounters& snapshot)
{
  const FileSystem::OpCounters now = FileSystem::GetOpCounters();
  return {now.stat - snapshot.stat, now.open - snapshot.open, now.dir - snapshot.dir};
}

void Client::RegisterLua()
{
  KE_LOG_INFO("Client::RegisterLua");
  mReceiver.MarkScriptsApplied();
  mLuaJoin = mJoin;
  const auto phase = [this](const char* label) {
    if (mClientScene) mClientScene->SetProcessState(label);
  };
  phase("Opening lua state");
  if (!mLua->OpenLua(mPlexaFolder, mScriptSysFolder)) {
    KE_LOG_ERROR("Client::RegisterLua: the Lua state could not be opened ({})", mPlexaFolder.ToString());
    mLua->CloseLua();
    return;
  }
  lua_State* L = mLua->GetL();
  try {
    if (!LuaRegisterStudioApi(L, true, false))
      KE_LOG_WARN("Client::RegisterLua: no script API registration is installed ({})", "client");
    mLua->InitLua();
    // The objects outlive the state: the globals share them without owning them.
    lb::Push(L, Input::Shared());
    lua_setglobal(L, "Input");
    lb::Push(L, std::shared_ptr<Client>(std::shared_ptr<Client>(), this));
    lua_setglobal(L, "Client");
    if (mAudio) {
      lb::Push(L, std::shared_ptr<audio::Audio>(std::shared_ptr<audio::Audio>(), mAudio.get()));
      mAudio->SetScriptErrorSink([this](const std::string& text) { ReportLateScriptError(text); });
    } else {
      lua_pushnil(L);
    }
    lua_setglobal(L, "Audio");
    lb::Push(L, std::shared_ptr<ui::UI>(std::shared_ptr<ui::UI>(), mUI.get()));
    lua_setglobal(L, "UI");
    PushLuaStudioKE(L);
    lua_setglobal(L, "KE");
    // The process-wide theme record, apart from the manager's own two.
    lb::Push(L, std::shared_ptr<ui::Config>(std::shared_ptr<ui::Config>(), &ui::UIThemeValues::ScriptConfig().GetConfig()));
    lua_setglobal(L, "Cfg");
    lb::Push(L,
             std::shared_ptr<scene::ConfigMap>(std::shared_ptr<scene::ConfigMap>(), scene::ConfigMap::GetInstance()));
    lua_setglobal(L, "Config");
    if (mClientScene) lb::Push(L, std::shared_ptr<scene::Scene>(std::shared_ptr<scene::Scene>(), mClientScene.get()));
    else lua_pushnil(L);
    lua_setglobal(L, "Scene");
  } catch (const std::exception& e) {
    KE_LOG_ERROR("Client::RegisterLua: the script API registration failed, running without scripts ({})", e.what());
    mLua->CloseLua();
    return;
  }
  phase("Run bootstrap.lua");
  // A failing bootstrap is reported by the state's own error path; the client runs on.
  mLua->DoFile("bootstrap.lua");
  mLua->RemoveFileLoaders();
  // Every script from here on came from the server: the budget of code from outside.
  ArmServerSentCodeLimits(*mLua, GetShellServices().GetCommandLine());
  mLua->ResetFrameRecords(mReceiver.GetAppliedGeneration());
  phase("Open Lua done");
}

void Client::ReportLateScriptError(const std::string& text)
{
  LuaState* lua = GetLuaState();
  if (!lua) return;
  // As an error a call raised: recorded where the error answers read, logged once, and
  // handed to a script's error callback too.
  lua_State* L = lua->GetL();
  lb::StackGuard guard(L);
  lua_getglobal(L, "generateError");
  if (lua_type(L, -1) != LUA_TFUNCTION) {
    lua->ReportAndLog(text);
    return;
  }
  lb::ProtectedFunction report{lb::Object(L, -1)};
  report(text);
}

void Client::UnregisterLua()
{
  if (mClientScene) mClientScene->SetProcessState("Closing lua state");
  KE_LOG_INFO("Client::UnregisterLua");
  if (mClientScene) mClientScene->DestroyObjectsForLuaReset(false);
  // Queued screen texts may hold tables of the state that closes now.
  mScreenLabels.Clear();
  mLua->CloseLua();
}

void Client::ReloadClientLua()
{
  ++mReloadCount;
  const auto start = std::chrono::steady_clock::now();
  const FileSystem::OpCounters ops = FileSystem::GetOpCounters();
  mReloadLuaRequested = false;
  // The scene reset below destroys the server's mirror with the old scripts. A reload that
  // opens a new script generation gets the mirror from the server's own resync of that
  // generation (it follows the server's reload, or waits parked); a rebuild of the same
  // generation (an edit of a script the server never ran) has nothing coming and asks for
  // it, or the client's scripts never ran again. Asking after a new generation as well
  // would send the whole scene twice.
  const bool sameGeneration = mReceiver.GetAppliedGeneration() == mReceiver.GetScriptGeneration();
  // A stop of the world's scripts is lifted by the user's key or a new join; a rebuild the
  // world's server brings about (new or changed script files, a Hello naming another client
  // id or plexa id on the same connection) keeps it, or a world would run again, counted
  // afresh, as often as its server sends a Hello and files.
  std::string keptStop;
  if (mLua && !mRerunByUser && IsConnected() && mJoin == mLuaJoin)
    keptStop = mLua->GetScriptsStoppedText();
  mRerunByUser = false;
  // A readback or request made under the old scripts belongs to a scene that is reset now.
  ++mSceneGeneration;
  // Sources and tracks of the old state go with it; none may play on.
  if (mAudio) mAudio->StopAll();
  GetClientStudioHooks().SwitchOffScreenColor();
  if (mClientScene) mClientScene->Reset(false);
  mUI->ResetLua();
  mHttp.GetRequests().Reset();
  UnregisterLua();
  Time::Get().Reset();
  if (mClientScene) mClientScene->SetupRootObject();
  RegisterLua();
  if (!keptStop.empty()) mLua->StopScripts(std::move(keptStop));
  mUI->DeleteScriptWindows();
  mUI->ReloadWindowScripts();
  if (mClientScene && mLua->IsOpen()) {
    mClientScene->LoadScripts();
    mClientScene->AttachAllScripts();
  }
  if (sameGeneration && IsConnected()) mOutbox.RequestSceneResync();
  const FileSystem::OpCounters d = FileSystemOpsSince(ops);
  KE_LOG_INFO("ReloadClientLua done in {:.3f} s, {}",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              FileSystem::FormatOpCounters(d.stat, d.open, d.dir));
}

} // namespace ke::studio
