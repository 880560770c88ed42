// The client's local edits: the plexa folder's changes and a changed file's meaning.
#include "ClientLocalEdits.h"

#include "Client.h"

#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Studio/Client/Common/ShellServices.h"


namespace ke::studio {

namespace {

constexpr uint16_t kShaderType = 1016;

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

} // namespace ke::studio
