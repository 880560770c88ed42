// One changed file as the frame's pre-update hands it to the asset database and to
// the server and client sides: the path, the root folder of the watcher that saw it
// and the kind of change (a rename with its old name).
#pragma once

#include "FilePath.h"
#include "FileSystemWatcher.h"

#include <vector>

namespace ke {

struct ChangedFile {
  FilePath path;
  FilePath root;
  FileSystemWatcher::ChangeKind kind = FileSystemWatcher::ChangeKind::Modified;
  FilePath oldPath = {}; // a rename's old name; empty otherwise
};

using ChangedFileList = std::vector<ChangedFile>;

} // namespace ke
