// The server's Lua state (open, fill, close, full reset) and the file changes that
// decide between a full reset and an in-place refresh of changed scripts. Resets never
// run inside a script call or a file event: changes only set flags and the change
// timer, and the next early update performs the reset.
#include "Server.h"
#include "ServerSceneFiles.h"
#include "ClientContext.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/Asset/AssetServices.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaScriptSource.h"
#include "Core/Script/LuaSandbox.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/Text/CommandLine.h"
#include "Scene/ConfigStore.h"
#include "Scene/Scene.h"
#include "Studio/Client/Common/ShellServices.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <exception>
#include <unordered_set>

#include <fcntl.h>
#include <unistd.h>

namespace ke::studio {

namespace {

// Each queued script change sets the timer back to this value, so a burst of saves ends in one
// judgement. With saves seen at 0.00, 0.10 and 0.15 seconds, HandleLuaFileChanges runs once, at
// about 0.35.
constexpr double kChangeQuietSeconds = 0.2;
constexpr double kPlexaFileDueSeconds = 10.0;
// Spacing of the warnings about a metadata update that still waits. Missing dependencies and
// missing payloads share one next log time in the record, so passing from the first wait to the
// second adds no extra line.
constexpr double kMetadataLogPeriod = 120.0;
constexpr double kMetadataRetryPeriod = 1.0;

bool IsLuaPath(const FilePath& path) { return path.GetExtensionLower() == "lua"; }

} // namespace

// Null stands for both cases, no state object yet and one that is closed, so a caller needs a
// single null test before it takes the lua_State.
LuaState* Server::GetLuaState() { return mLua && mLua->IsOpen() ? mLua.get() : nullptr; }

std::string Server::ReadLuaScriptText(const std::string& name)
{
  return mLua && mLua->IsOpen() ? mLua->ReadLuaScriptText(name) : std::string();
}

// The file is written first and memory after it, and a path enters the set at most once. True also
// covers a call with nothing new to mark; false means that no path of this call was marked. A
// failed append does not make the call false: the marks are then held in memory.
bool Server::MarkClientScripts(const std::vector<std::string>& relativePaths)
{
  // Marks added to a list that could not be read would replace or bury what it held.
  if (mClientScriptMarksUnreadable) return false;
  std::string lines;
  std::vector<std::string> fresh;
  // The paths taken so far are searched too, since one message may name a path twice: "a.lua", ""
  // and "a.lua" give the single line "a.lua", 6 bytes with its line break.
  for (const std::string& path : relativePaths)
    if (!path.empty() && !mClientScripts.count(path) && std::find(fresh.begin(), fresh.end(), path) == fresh.end()) {
      lines += path + "\n";
      fresh.push_back(path);
    }
  if (fresh.empty()) return true;
  // The list never grows past what a start reads back. Marks of scripts that no longer
  // exist hold no file to budget: dropped first, so that they cannot fill it for good.
  if (mClientScriptListBytes + lines.size() > kMaxClientScriptListBytes && Now() - mLastClientScriptPrune >= 10.0) {
    mLastClientScriptPrune = Now(); // the walk stats every mark: not for each message of a flood
    PruneClientScriptMarks();
  }
  // Tested again because the prune may have lowered the byte count. The batch is refused as a
  // whole, so the caller need not find out which of its paths were taken.
  if (mClientScriptListBytes + lines.size() > kMaxClientScriptListBytes) {
    KE_LOG_ERROR("Server::MarkClientScripts: the list of uploaded scripts is full ({} bytes) ({})",
                 mClientScriptListBytes, "refused");
    return false;
  }
  AppendClientScriptMarks(lines);
  mClientScriptListBytes += lines.size();
  // With limits already in place, a new path is added to them alone. Without them
  // ArmClientScriptLimits creates them from the whole set, which is why it is called after the
  // loop has filled the set.
  lb::SourceLimits* limits = mLua ? mLua->GetOutsideLimits() : nullptr;
  for (std::string& path : fresh) {
    // Before the insert, which moves the string away and leaves its content unspecified.
    if (limits) limits->AddChunk(path);
    mClientScripts.insert(std::move(path));
  }
  if (!limits) ArmClientScriptLimits();
  return true;
}

// The list without the cleared paths is written before memory is touched, so a failed write
// returns false with the set, the byte count and the limits as they were. Paths that carry no mark
// are ignored, and a call that names no marked path writes nothing and returns true.
bool Server::ClearClientScriptMarks(const std::vector<std::string>& relativePaths)
{
  std::set<std::string> gone;
  for (const std::string& path : relativePaths)
    if (mClientScripts.count(path)) gone.insert(path);
  if (gone.empty()) return true;
  std::string kept;
  for (const std::string& path : mClientScripts)
    if (!gone.count(path)) kept += path + "\n";
  const FilePath list = ClientScriptsListPath();
  if (!list.IsEmpty()) {
    // The worker of the last append holds a descriptor on this list until it has flushed and
    // closed it. Waiting lets that end before the text is replaced. The future stays valid after a
    // wait, and a second wait returns at once.
    if (mClientScriptMarksFlush.valid()) mClientScriptMarksFlush.wait();
    if (!FileStream::WriteTextFile(list, kept)) {
      KE_LOG_ERROR("Server::ClearClientScriptMarks: cannot rewrite '{}' ({})", list.ToString(), "marks kept");
      return false;
    }
  }
  mClientScriptListBytes = kept.size();
  lb::SourceLimits* limits = mLua ? mLua->GetOutsideLimits() : nullptr;
  for (const std::string& path : gone) {
    if (limits) limits->RemoveChunk(path);
    mClientScripts.erase(path);
  }
  KE_LOG_INFO("Server::ClearClientScriptMarks: {} script(s) saved by this process's own client are the user's, "
              "no longer marked as uploaded", gone.size());
  return true;
}

void Server::PruneClientScriptMarks()
{
  std::string kept;
  size_t dropped = 0;
  // erase returns the next element, so the iterator is moved by hand only for a kept mark. The
  // kept lines are gathered in the same pass and become the new text of the list.
  for (auto it = mClientScripts.begin(); it != mClientScripts.end();) {
    if (mPlexaFolder.Join(*it).IsFile()) {
      kept += *it + "\n";
      ++it;
    } else {
      it = mClientScripts.erase(it);
      ++dropped;
    }
  }
  if (dropped == 0) return;
  // The budget of a chunk already loaded stays: a path marked once keeps it this run.
  const FilePath list = ClientScriptsListPath();
  if (!list.IsEmpty()) {
    if (mClientScriptMarksFlush.valid()) mClientScriptMarksFlush.wait();
    if (!FileStream::WriteTextFile(list, kept)) {
      KE_LOG_ERROR("Server::PruneClientScriptMarks: cannot rewrite '{}' ({})", list.ToString(), "marks kept");
      return;
    }
  }
  mClientScriptListBytes = kept.size();
  KE_LOG_INFO("Server::PruneClientScriptMarks: dropped {} mark(s) of uploaded scripts that no longer exist", dropped);
}

// Can be repeated: it does nothing while the state is closed and otherwise brings the limits up to
// the current set and budget. RegisterLua calls it for a fresh state, MarkClientScripts for new
// marks in a state that has no limits yet.
void Server::ArmClientScriptLimits()
{
  if (!mLua || !mLua->IsOpen()) return;
  const uint64_t perCall = GetScriptCallBudget();
  // No limits are created when nothing would use them, that is with no marks and a budget of 0 per
  // call. Existing limits go on past this line, since their budget may still have to follow the
  // option.
  if (mClientScripts.empty() && perCall == 0 && !mLua->GetOutsideLimits()) return;
  lb::SourceLimits* limits = mLua->OutsideLimits();
  if (!limits) return;
  for (const std::string& path : mClientScripts) limits->AddChunk(path);
  if (limits->GetCallBudget() != perCall) limits->SetCallBudget(perCall, kScriptCallBudgetOption);
}

uint64_t Server::GetScriptCallBudget() const
{
  const CommandLine* cmd = GetShellServices().GetCommandLine();
  const std::string* text = cmd ? cmd->FindOption(kScriptCallBudgetOption) : nullptr;
  if (!text) return kDefaultScriptCallInstructions;
  uint64_t value = 0;
  // The whole text must be a decimal count. "5000" gives 5000. "5k" stops at the k, "-1" and an
  // empty text offer no digit at the start, and a number beyond 64 bits is out of range, so these
  // four take the default. "0" is a count like any other and is returned as 0.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size()) {
    KE_LOG_WARN("Server::GetScriptCallBudget: server-script-max-instructions '{}' is not a count, using {}",
                text->substr(0, 64), kDefaultScriptCallInstructions);
    return kDefaultScriptCallInstructions;
  }
  return value;
}

// An empty path means that the marks live in memory only: loading returns early, and the functions
// that write the list leave the file out.
FilePath Server::ClientScriptsListPath() const
{
  if (!mPersistFolderInUse) return {};
  const FilePath persist = GetShellServices().GetPersistFolder();
  return persist.IsEmpty() ? FilePath() : persist.Join(kClientScriptsList);
}

// A list that does not exist leaves the set empty and is no error. One that cannot be read sets a
// flag instead, which stops RegisterLua before it opens a state and makes MarkClientScripts
// refuse.
void Server::LoadClientScriptMarks()
{
  const FilePath list = ClientScriptsListPath();
  if (list.IsEmpty() || !list.Exists()) return;
  std::string text;
  if (!list.IsFile() || FileSystem::GetFileSize(list) > kMaxClientScriptListBytes ||
      !FileStream::ReadTextFile(list, text)) {
    // Which scripts came from clients is not known then: none of the plexa's scripts may
    // run, or an upload would run without its budget. The list is left as it is.
    mClientScriptMarksUnreadable = true;
    KE_LOG_ERROR("Server::LoadClientScriptMarks: cannot read '{}' ({})", list.ToString(),
                 "no script runs until it is repaired or removed");
    return;
  }
  // The size of the file as it stands, blank and rejected lines included, because later appends go
  // behind them and the limit applies to the file.
  mClientScriptListBytes = text.size();
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // A last line without a line break runs to the end of the text; start then becomes size + 1
    // and the loop ends. A carriage return before the break is cut off below, so that it does not
    // become part of the path.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    const std::string path = SanitizeUploadPath(line);
    if (!path.empty()) mClientScripts.insert(path);
  }
  if (!mClientScripts.empty())
    KE_LOG_INFO("Server::LoadClientScriptMarks: {} script(s) uploaded by clients run under their budget",
                mClientScripts.size());
}

void Server::AppendClientScriptMarks(const std::string& lines)
{
  const FilePath list = ClientScriptsListPath();
  if (list.IsEmpty()) return;
  // One append a message; the flush to the disk waits on a worker, not on the frame.
  const int fd = ::open(list.GetNativePath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
  // write may take only part of the text, so the loop goes on from what is done. An interrupted
  // call is repeated. Another error, or a write of nothing, ends the loop with done short of the
  // size, which the test below treats as a failure.
  size_t done = 0;
  while (fd >= 0 && done < lines.size()) {
    const ssize_t n = ::write(fd, lines.data() + done, lines.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (fd < 0 || done < lines.size()) {
    KE_LOG_ERROR("Server::AppendClientScriptMarks: cannot write '{}' ({})", list.ToString(), "marks kept in memory");
    if (fd >= 0) ::close(fd);
    return;
  }
  // One flush runs at a time: the earlier worker is waited for before its future is replaced. The
  // new worker takes over the descriptor and closes it, so nothing here may use it after this
  // point.
  if (mClientScriptMarksFlush.valid()) mClientScriptMarksFlush.wait();
  mClientScriptMarksFlush = std::async(std::launch::async, [fd] {
    ::fdatasync(fd);
    ::close(fd);
  });
}

// Expects the former state to be closed. The generation goes up before the first early return, so
// work tagged with the former state, such as a waiting HTTP callback, no longer matches even when
// no new state opens.
void Server::RegisterLua()
{
  KE_LOG_INFO("Server Register Lua");
  ++mLuaGeneration;
  ClearAssetSyncMarks(); // marks are a script's, gone with its state; the counter keeps counting
  auto processState = [this](const char* state) {
    if (mScene) mScene->SetProcessState(state);
  };
  if (mClientScriptMarksUnreadable) {
    KE_LOG_ERROR("Server::RegisterLua: no script runs: the list of uploaded scripts '{}' cannot be read",
                 ClientScriptsListPath().ToString());
    return;
  }
  processState("Opening Lua State");
  if (!mLua->OpenLua(mPlexaFolder, mSystemScriptsFolder)) {
    KE_LOG_ERROR("Server::RegisterLua: the Lua state could not be opened ({})", mPlexaFolder.ToString());
    return;
  }
  // Before any script runs: the clients' uploads are limited from their first line.
  ArmClientScriptLimits();
  lua_State* L = mLua->GetL();
  // What the world's scripts make reaches every client: counted against caps of its own.
  ScriptObjectCaps::Install(L, std::make_shared<ScriptObjectCaps>(ScriptObjectCaps::LimitsFromSettings()));
  // A failed registration is logged and the start goes on: the globals are still set and
  // bootstrap.lua still runs, with whatever was registered before the exception.
  try {
    if (!LuaRegisterStudioApi(L, false, true))
      KE_LOG_WARN("Server::RegisterLua: no script API registration is installed ({})", "server");
  } catch (const std::exception& e) {
    KE_LOG_ERROR("Server::RegisterLua: the script API registration failed ({})", e.what());
  }
  mLua->InitLua();

  // The objects outlive the state: the globals share them without owning them.
  lb::Push(L, std::shared_ptr<Server>(std::shared_ptr<Server>(), this));
  lua_setglobal(L, "Server");
  PushLuaStudioKE(L);
  lua_setglobal(L, "KE");
  lb::Push(L, std::shared_ptr<scene::ConfigMap>(std::shared_ptr<scene::ConfigMap>(), scene::ConfigMap::GetInstance()));
  lua_setglobal(L, "Config");
  if (mScene) lb::Push(L, std::shared_ptr<scene::Scene>(std::shared_ptr<scene::Scene>(), mScene.get()));
  else lua_pushnil(L);
  lua_setglobal(L, "Scene");

  // The globals are set by now, so bootstrap.lua finds Server, KE, Config and Scene. The file
  // loaders stay until it has run and are removed right after it.
  processState("Run bootstrap.lua");
  // A failing bootstrap is reported by the state's own error path; the server runs on.
  mLua->DoFile("bootstrap.lua");
  mLua->RemoveFileLoaders();
  KE_LOG_INFO("Exited System Script Mode");

  KE_LOG_INFO("Lua Sync Reset");
  mLua->ResetFrameRecords(mLuaGeneration);
  processState("Reset Client Contexts");
  // The list may hold an id that no longer has a context, so the lookup is tested. The contexts
  // carry the new generation before SendMessages runs below.
  for (int64_t id : mClientIdList)
    if (auto context = GetClientContext(static_cast<uint64_t>(id))) context->SetLuaGeneration(mLuaGeneration);
  SendMessages();
  mLua->PrecompileAllObjScripts();
}

// Whatever may hold something of the state lets go of it before CloseLua: the client contexts, the
// waiting HTTP requests with their callbacks, then the scene's objects. Closing first would leave
// them with references into a state that no longer exists.
void Server::UnregisterLua()
{
  KE_LOG_INFO("Server Close Lua");
  if (mScene) mScene->SetProcessState("Closing Lua State");
  for (int64_t id : mClientIdList)
    if (auto context = GetClientContext(static_cast<uint64_t>(id))) context->OnLuaClosed();
  // Callbacks of the closing state are dropped with their requests.
  mHttp->Reset();
  if (mScene) mScene->DestroyObjectsForLuaReset(true);
  mLua->CloseLua(); // the budget's hook and registry entry go first
}

// The order is close, open, resync, compile, attach. Clients are resynced once they carry the new
// generation, and scripts are compiled before they are attached. The time is reset between the two
// states, so no script of the new one sees the old clock.
void Server::ReloadLua()
{
  KE_LOG_INFO("Server Reload Lua");
  if (mScene) mScene->SetProcessState("Reloading Lua");
  KE_LOG_INFO("Server::ReloadLua - UnregisterLua");
  UnregisterLua();
  Time::Get().Reset();
  KE_LOG_INFO("Server::ReloadLua - RegisterLua");
  RegisterLua();
  KE_LOG_INFO("Server::ReloadLua - SyncOnAfterLuaReset");
  ResyncAllClients();
  KE_LOG_INFO("Server Reload Lua - Compile All Scripts");
  if (mScene) mScene->LoadScripts();
  KE_LOG_INFO("Server Reload Lua - Attach All Scripts");
  if (mScene) mScene->AttachAllScripts();
  PublishScriptProblem();
  KE_LOG_INFO("Server Reload Lua Done");
}

// Acts on changes only. Going from "" to "x" warns and publishes, "x" again does nothing, and
// going back to "" logs the recovery and publishes the empty text.
void Server::PublishScriptProblem()
{
  std::string problem = mScene ? mScene->GetScriptCompileProblem() : std::string();
  if (problem == mPublishedScriptProblem) return;
  if (!problem.empty()) KE_LOG_WARN("Server: a script failed to load, shown until it loads: {}", problem);
  else KE_LOG_INFO("Server: the scripts load again");
  mPublishedScriptProblem = std::move(problem);
  GetShellServices().SetScriptLoadProblem(true, mPublishedScriptProblem);
}

// Has to be called with an empty list too, since the timer is counted down here. Changes are taken
// first, so a timer set in this call already loses this frame's real time. The judgement runs once
// as the timer crosses zero, because a timer at or below zero is not counted further.
void Server::OnFileChanges(const ChangedFileList& files)
{
  for (const ChangedFile& change : files) OnFileChange(change);
  if (mChangeTimer > 0.0) {
    mChangeTimer -= Time::Get().mRealDeltaTime;
    if (mChangeTimer <= 0.0) HandleLuaFileChanges();
  }
}

void Server::ForceLuaJudgementSoon()
{
  mChangeTimer = kChangeQuietSeconds;
  mFullReloadRequest |= 1;
}

// Bits are only added to the request: a later change with 0 cannot withdraw a full reset asked for
// earlier. The two sets end differently: HandleLuaFileChanges empties the server's in both of its
// outcomes, while the clients' is emptied when the changes are announced.
void Server::QueueScriptChange(const std::string& path, uint8_t fullReload)
{
  mFullReloadRequest |= fullReload;
  mChangeTimer = kChangeQuietSeconds;
  if (path.empty()) return;
  mChangedScriptsServer.insert(path);
  mChangedScriptsClients.insert(path);
}

void Server::OnFileChange(const ChangedFile& change)
{
  using Kind = FileSystemWatcher::ChangeKind;
  const FilePath path = change.path.LexicallyNormal();
  const Kind kind = change.kind;
  const bool written = kind == Kind::Added || kind == Kind::Modified || kind == Kind::Renamed;
  const std::string text = path.ToString();
  if (path.GetExtensionLower() == "qva") {
    // Only sidecars of the server's own files: the in-process client writes the files it
    // receives, sidecars included, into its own folder, and that is no edit of the
    // server's scripts (it would reset the server's Lua after every first start).
    const FilePath appData = GetShellServices().GetAppDataFolder().LexicallyNormal();
    const bool own = path.IsInside(mPlexaFolder) || (!appData.IsEmpty() && path.IsInside(appData));
    // A sidecar's name is its asset's name and four characters more: "Scripts/a.lua.qva" gives
    // "Scripts/a.lua". Sidecars of other assets are dropped by QueueScriptMetadataUpdate, which
    // takes Lua paths only.
    if (written && own && text.size() > 4) QueueScriptMetadataUpdate(text.substr(0, text.size() - 4));
    return;
  }
  const FilePath appData = GetShellServices().GetAppDataFolder().LexicallyNormal();
  if (appData.IsEmpty() || !path.IsInside(appData)) {
    const FilePath persist = GetShellServices().GetPersistFolder().LexicallyNormal();
    if (!persist.IsEmpty() && path.IsInside(persist) && path.IsInside(mPlexaFolder)) OnPlexaFileChange(change);
    return;
  }
  const FilePath uiFolder = appData.Join("UI");
  const bool underUI = path.IsInside(uiFolder);
  if (IsLuaPath(path) && !underUI && path.IsInside(mSystemScriptsFolder)) QueueScriptChange(text, 1);
  if (path.IsInside(mPlexaFolder)) OnPlexaFileChange(change);
  // A written UI script asks for a full reset and is announced by its path from the app data
  // folder, such as "UI/Menu.lua". With the persist folder in use, the copies refreshed in the
  // plexa are passed on as modified, as if the watcher had reported them.
  if (IsLuaPath(path) && underUI && written) {
    mChangeTimer = kChangeQuietSeconds;
    mFullReloadRequest |= 1;
    QueueNewUIFileForClients(path.GetRelativePath(appData).ToString());
    if (mPersistFolderInUse)
      for (const std::string& copied : SeedPlexaCopies(uiFolder, mPlexaFolder.Join("UI"), "UI overrides", "lua"))
        OnPlexaFileChange({FilePath(copied), mPlexaFolder, Kind::Modified});
  }
}

// Scripts go to the change timer, other files to the pending list, where a further write sets the
// due time anew. An added or modified script asks for no reset by itself; HandleLuaFileChanges
// decides about it.
void Server::OnPlexaFileChange(const ChangedFile& change)
{
  using Kind = FileSystemWatcher::ChangeKind;
  const FilePath path = change.path.LexicallyNormal();
  if (IsLuaPath(path)) {
    // A removed script, or one renamed from a script's name, leaves a name the state may
    // still hold: a full reload.
    const bool fromScript = change.kind == Kind::Renamed && IsLuaPath(change.oldPath);
    QueueScriptChange(path.ToString(), change.kind == Kind::Removed || fromScript ? 1 : 0);
    return;
  }
  const bool written = change.kind == Kind::Added || change.kind == Kind::Modified || change.kind == Kind::Renamed;
  if (written && path.GetExtensionLower() != "qva" && path.IsFile())
    mPendingChangedPlexaFiles[path.ToString()] = Now() + kPlexaFileDueSeconds;
}

void Server::QueueNewUIFileForClients(const std::string& relativePath)
{
  for (auto& [id, context] : mClientContexts) context->mNewUIFiles.insert(relativePath);
}

// An in-place refresh needs all changed scripts to be live plexa assets that the open state has
// not loaded. One script that fails this is enough for a reset, so the search stops there. The
// reset itself is only flagged here.
void Server::HandleLuaFileChanges()
{
  bool reset = mFullReloadRequest != 0;
  std::vector<AssetPtr> kept;
  if (!reset) {
    Assets& assets = Assets::Get();
    for (const std::string& text : mChangedScriptsServer) {
      const FilePath path = FilePath(text).LexicallyNormal();
      AssetPtr asset = assets.GetAssetByPath(path.ToString());
      bool needsReset = !asset || asset->IsDeleted() || !path.IsInside(mPlexaFolder);
      if (!needsReset && mLua->IsOpen()) {
        std::shared_ptr<LuaScriptFile> file = MakeAssetScriptFile(asset);
        needsReset = mLua->IsScriptLoaded(file.get());
      }
      if (needsReset) {
        reset = true;
        break;
      }
      kept.push_back(std::move(asset));
    }
  }
  mChangedScriptsServer.clear();
  mFullReloadRequest = 0;
  if (reset) {
    mLuaReloadPending = true;
    return;
  }
  for (const AssetPtr& asset : kept) {
    std::shared_ptr<LuaScriptFile> file = MakeAssetScriptFile(asset);
    mLua->ForgetLoadedScript(file.get());
    if (asset->mName != "apiEmmyKelvane") mLua->PrecompileObjScript(file.get());
  }
  QueueChangedScriptsForClients();
  ++mLuaResetsSkipped;
  mLastSkippedResetAt = Time::Get().mAppTime;
  KE_LOG_INFO("Lua reset skipped: {} changed script(s) never ran in the server Lua state", kept.size());
}

void Server::QueueChangedScriptsForClients()
{
  for (const std::string& text : mChangedScriptsClients) {
    const FilePath path = FilePath(text).LexicallyNormal();
    if (!path.IsInside(mPlexaFolder)) continue; // system scripts are not announced
    const std::string relative = path.GetRelativePath(mPlexaFolder).ToString();
    for (auto& [id, context] : mClientContexts) context->AddChangedScript(relative);
  }
  mChangedScriptsClients.clear();
}

// A second change of the same sidecar replaces the waiting record, so the dependencies are
// collected anew and the waiting time starts again.
void Server::QueueScriptMetadataUpdate(const std::string& scriptPath)
{
  const FilePath path = FilePath(scriptPath).LexicallyNormal();
  if (!IsLuaPath(path)) return;
  PendingMetadataUpdate record;
  record.scriptPath = path;
  record.dependencies = GetScriptMetadataDependencies(scriptPath, record.missing);
  const double now = Time::Get().mAppTime;
  record.startTime = now;
  record.nextLogTime = now + kMetadataLogPeriod;
  record.nextRetryTime = now + kMetadataRetryPeriod;
  mPendingMetadataUpdates[path.ToString()] = std::move(record);
}

// Follows the asset links outward from the script with a stack. missing becomes 1 once a link
// leads to no live asset, but the walk goes on, so one call logs all such links it reaches. If the
// script itself is unavailable, the result is empty with missing at 0, and the update does not
// wait.
std::vector<std::shared_ptr<Asset>> Server::GetScriptMetadataDependencies(const std::string& scriptPath,
                                                                         uint8_t& missing)
{
  missing = 0;
  std::vector<std::shared_ptr<Asset>> result;
  Assets& assets = Assets::Get();
  AssetPtr script = assets.GetAssetByPath(FilePath(scriptPath).LexicallyNormal().ToString());
  if (!script || script->IsDeleted()) {
    KE_LOG_WARN("Script metadata update: script asset '{}' is unavailable", scriptPath);
    return result;
  }
  KEAssetLinkSet links;
  script->CollectReferencedAssetIds(links);
  std::vector<Guid> stack;
  for (const AssetLink& link : links) stack.push_back(link.mId);
  // The visited set bounds the walk: a cycle of references is walked once.
  std::unordered_set<Guid> visited;
  while (!stack.empty()) {
    const Guid id = stack.back();
    stack.pop_back();
    // second is false for an id seen before: with A linking to B and B to A, the second A is
    // dropped here.
    if (id == Guid() || !visited.insert(id).second) continue;
    AssetPtr asset = assets.FindAssetByIdOnSide(id, true);
    if (!asset || asset->IsDeleted()) {
      KE_LOG_WARN("Script metadata update: '{}' references unavailable asset {}", scriptPath, id.ToString());
      missing = 1;
      continue;
    }
    // Only what clients can get is delivered; the links of the others are still followed.
    if (IsSyncableAsset(asset.get())) result.push_back(asset);
    KEAssetLinkSet own;
    asset->CollectReferencedAssetIds(own);
    for (const AssetLink& link : own)
      if (link.mId != Guid()) stack.push_back(link.mId);
  }
  return result;
}

// A record passes four gates in order: links found, payloads present, shared assets copied into
// the plexa, dependencies registered by the clients. A gate that is not passed leaves the record
// in the map, and the next call starts again at the first gate.
void Server::UpdatePendingScriptMetadataUpdates()
{
  const double now = Time::Get().mAppTime;
  for (auto it = mPendingMetadataUpdates.begin(); it != mPendingMetadataUpdates.end();) {
    PendingMetadataUpdate& record = it->second;
    if (record.missing) {
      if (now >= record.nextRetryTime) {
        record.dependencies = GetScriptMetadataDependencies(it->first, record.missing);
        record.nextRetryTime = now + kMetadataRetryPeriod;
      }
      if (record.missing) {
        if (now >= record.nextLogTime) {
          KE_LOG_WARN("Script metadata update: still waiting for unavailable dependencies of '{}' after {:.0f} seconds",
                      it->first, now - record.startTime);
          record.nextLogTime = now + kMetadataLogPeriod;
        }
        ++it;
        continue;
      }
    }
    bool payloadsMissing = false;
    for (const AssetPtr& dependency : record.dependencies)
      if (!dependency->IsContentAvailable()) {
        dependency->RequestContent();
        payloadsMissing = true;
      }
    if (payloadsMissing) {
      if (now >= record.nextLogTime) {
        KE_LOG_WARN("Script metadata update: still waiting for dependency payloads of '{}' after {:.0f} seconds",
                    it->first, now - record.startTime);
        record.nextLogTime = now + kMetadataLogPeriod;
      }
      ++it;
      continue;
    }
    bool importFailed = false;
    for (AssetPtr& dependency : record.dependencies) {
      if (!dependency->GetSource() || dependency->GetSource()->mName != "Common Assets") continue;
      // The copy takes the original's place in the record, so the delivery below sends the plexa's
      // asset and a later call does not copy the original again.
      AssetPtr copy = Assets::Get().CopyAssetToPlexa(dependency);
      if (copy) dependency = std::move(copy);
      else {
        KE_LOG_WARN("Script metadata update: could not import Common Assets dependency '{}' into the plexa",
                    dependency->mRelPath);
        importFailed = true;
      }
    }
    if (importFailed) {
      ++it;
      continue;
    }
    // Every client gets the dependencies first; the update waits until each reported them.
    bool delivered = true;
    // The queue call stands before the test, so it runs for all clients and dependencies even
    // after one was found unregistered. With no client connected, delivered stays true and the
    // update is applied at once.
    for (auto& [id, context] : mClientContexts) {
      AssetSync& sync = context->GetAssetSync();
      for (const AssetPtr& dependency : record.dependencies) {
        sync.QueueAssetForSend(dependency, true);
        delivered = delivered && sync.mRegisteredByPeer.count(dependency->mId) != 0;
      }
    }
    if (!delivered) {
      ++it;
      continue;
    }
    // Copied, because erase destroys the key that it->first refers to.
    const std::string path = it->first;
    it = mPendingMetadataUpdates.erase(it);
    ApplyScriptMetadataUpdate(path);
  }
}

// Treats the sidecar's change as a change of the script. In the plexa the usual judgement may
// still skip the reset; for a script elsewhere a full one is requested.
void Server::ApplyScriptMetadataUpdate(const std::string& scriptPath)
{
  const FilePath path = FilePath(scriptPath).LexicallyNormal();
  mChangeTimer = kChangeQuietSeconds;
  if (path.IsInside(mPlexaFolder)) {
    mChangedScriptsServer.insert(path.ToString());
    mChangedScriptsClients.insert(path.ToString());
    return;
  }
  mFullReloadRequest |= 1;
  const FilePath appData = GetShellServices().GetAppDataFolder().LexicallyNormal();
  if (!appData.IsEmpty() && path.IsInside(appData.Join("UI")))
    QueueNewUIFileForClients(path.GetRelativePath(appData).ToString());
}

} // namespace ke::studio
