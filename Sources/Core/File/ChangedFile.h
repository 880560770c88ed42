// One changed file as the frame's pre-update hands it to the asset database and to
// the server and client sides: the path, the root folder of the watcher that saw it
// and the kind of change.
#pragma once

#include "FilePath.h"
#include "FileSystemWatcher.h"

#include <vector>

namespace ke {

struct ChangedFile {
  FilePath path;
  FilePath root;
  FileSystemWatcher::ChangeKind kind = FileSystemWatcher::ChangeKind::Modified;
};

using ChangedFileList = std::vector<ChangedFile>;

} // namespace ke
