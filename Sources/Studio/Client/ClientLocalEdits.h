// The client's local edits, a part it owns: the plexa folder watcher, and what a changed
// file means (an edited script, UI file or agent log queued for the server, a shader
// reload, a Lua reload), less the client's own writes of received files, which are no
// edits. Frame thread only.
#pragma once

#include "ClientSide.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileSystemWatcher.h"

#include <cstdint>
#include <string>
#include <unordered_map>

namespace ke::studio {

class Client;

class LocalEdits {
public:
  explicit LocalEdits(Client& client) : mClient(client) {}

  // Watches folder from here on (the plexa folder).
  void Watch(const FilePath& folder)
  {
    mWatcher.Stop();
    mWatcher.Init(folder);
  }
  void StopWatching() { mWatcher.Stop(); }
  // The watcher's changes while it runs, else none.
  ChangedFileList GetChangedFiles();
  // kind: 1 added, 2 removed, 3 modified, 4 renamed (the new name).
  void OnFileChanged(const FilePath& path, uint32_t kind);
  // The text the client itself wrote at a path, so the watcher does not echo it back.
  void RecordOwnWrite(const std::string& path, std::string text) { mOwnWrites[path] = std::move(text); }

private:
  Client& mClient;
  FileSystemWatcher mWatcher;
  // The text of the client's own last write per path.
  std::unordered_map<std::string, std::string> mOwnWrites;
};

} // namespace ke::studio
