// The client's local edits: the plexa folder's changes, a changed file's meaning and the
// purge ahead of a scripts bundle.
#include "ClientLocalEdits.h"

#include "Client.h"

#include "Core/Asset/Assets.h"
#include "Core/Asset/StoreCharge.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Studio/Client/Common/ShellServices.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace ke::studio {

namespace {

constexpr uint16_t kShaderType = 1016;
constexpr uint16_t kLuaType = 152;

} // namespace

ChangedFileList LocalEdits::GetChangedFiles()
{
  ChangedFileList list;
  if (!mWatcher.IsRunning()) return list;
  for (FileSystemWatcher::FileChange& change : mWatcher.GetChangedFiles())
    list.push_back({std::move(change.path), mClient.GetPlexaFolder(), change.kind});
  return list;
}

void LocalEdits::OnFileChanged(const FilePath& given, uint32_t kind)
{
  const FilePath path = given.LexicallyNormal();
  if (KETypeFromFileExtension(path.GetExtensionLower()) == kShaderType) mClient.GetShaders().RequestReload(0.3);
  const bool lua = path.GetExtensionLower() == "lua";
  const bool counts = kind == 1 || kind == 3 || kind == 4;
  if (counts) {
    // The client's own write of a received file is no edit: sending it back could
    // overwrite a newer edit on the server.
    auto own = mOwnWrites.find(path.ToString());
    if (own != mOwnWrites.end()) {
      // The file's own bytes: the record's text in memory may still be the one the write
      // replaced (the writer puts files in place off the frame).
      std::string text;
      if (FileStream::ReadTextFile(path, text) && text == own->second) return;
      mOwnWrites.erase(own);
    }
  }
  const FilePath plexa = mClient.GetPlexaFolder().LexicallyNormal();
  if (path.IsInside(plexa)) {
    if (!counts) return;
    const std::string relative = path.GetRelativePath(plexa).ToString();
    if (path.IsInside(plexa.Join("Agent Logs"))) {
      if (path.IsFile()) mClient.GetOutbox().AddChangedAgentLogFile(relative);
    } else if (lua) {
      mClient.GetOutbox().AddChangedScriptFile(relative);
    }
    return;
  }
  const FilePath appData = GetShellServices().GetAppDataFolder().LexicallyNormal();
  if (appData.IsEmpty()) return;
  if (path.IsInside(appData.Join("ScriptSys"))) {
    if (lua) mClient.RequestLuaReset();
    return;
  }
  if (!path.IsInside(appData) || !lua) return;
  if (path.IsInside(appData.Join("UI"))) {
    const std::string relative = path.GetRelativePath(appData).ToString();
    if (kind == 1) mClient.GetOutbox().AddChangedUIFile(relative);
    else if (kind == 3) {
      mClient.GetOutbox().AddChangedUIFile(relative);
      mClient.RequestLuaReset();
    } else if (kind == 2) {
      mClient.RequestLuaReset();
    }
    return;
  }
  mClient.RequestLuaReset();
}

uint64_t LocalEdits::PurgeSyncedScriptFiles(const FilePath& folder)
{
  if (!folder.IsDirectory()) return 0;
  uint64_t bytes = 0;
  std::vector<FilePath> files = FileSystem::ListDirectory(folder, {}, -1);
  std::sort(files.begin(), files.end(), [](const FilePath& a, const FilePath& b) { return a.ToString() < b.ToString(); });
  uint32_t purged = 0;
  Assets& assets = Assets::Get();
  for (const FilePath& relative : files) {
    const std::string text = relative.ToString();
    if (text == "Agent Logs" || text.rfind("Agent Logs/", 0) == 0) continue;
    if (relative.GetFilename().ToString() == "apiEmmyKelvane.lua") continue;
    const uint16_t type = KETypeFromFileExtension(relative.GetExtensionLower());
    if (type != kLuaType && type != kShaderType) continue;
    const FilePath full = folder.Join(text);
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(full.GetNativePath(), ec);
    if (assets.DeleteAssetPath(full.ToString())) {
      ++purged;
      bytes += ec ? 0 : StoredAssetCharge(size);
    }
    FileSystem::Remove(FilePath(full.ToString() + ".qva"));
  }
  KE_LOG_INFO("InitPlexaClient: purged {} script/shader files from '{}' ahead of the LuaScripts bundle", purged,
              folder.ToString());
  return bytes;
}

} // namespace ke::studio
