// The file system as the record files see it: a process-wide service that
// tests paths, opens files and makes temporary paths, and positioned byte
// streams over open files. The record file keeps one stream as its main file
// and opens one more per concurrent reader or writer. FileAccess.cpp is the
// POSIX implementation.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace ke::database {

// Open-mode flags; every record file uses read | write | binary, with create
// and delete-on-last-close as needed.
inline constexpr uint32_t kFileRead = 1;
inline constexpr uint32_t kFileWrite = 2;
inline constexpr uint32_t kFileBinary = 4;
inline constexpr uint32_t kFileCreate = 8;
inline constexpr uint32_t kFileDeleteOnClose = 16;

// The C mode string a flag combination selects, or null when it selects none.
const char* FileAccessModeString(uint32_t flags);

struct FileAccessShared;

// A byte stream over one open file with a position of its own. A stream whose
// open failed exists but has no file: every operation on it fails.
class FileAccessStream
{
public:
  explicit FileAccessStream(std::shared_ptr<FileAccessShared> file = {});
  FileAccessStream(const FileAccessStream&) = delete;
  FileAccessStream& operator=(const FileAccessStream&) = delete;

  // origin 0 from the start, 2 from the end, anything else from the current
  // position; 0 on success, -1 for a position before the start or no file.
  virtual int32_t Seek(int64_t offset, uint32_t origin);
  virtual bool Write(const void* buffer, uint64_t size);
  // True only when every byte was read; a read past the end is false.
  virtual bool Read(void* buffer, uint64_t size);
  // Nothing is buffered in the process: 0 with a file, -1 without.
  virtual int32_t Flush();
  virtual int64_t Tell();
  // Makes what was written to the file durable (fdatasync); -1 with errno set
  // on failure or without a file.
  virtual int32_t Sync();
  virtual ~FileAccessStream();
  // The same file opened again with the flags' mode and a position of its own.
  virtual std::unique_ptr<FileAccessStream> Duplicate(uint32_t flags);

  bool IsOpen() const { return mFile != nullptr; }

private:
  std::shared_ptr<FileAccessShared> mFile;
  int mFd = -1;
  int64_t mPosition = 0;

  friend class FileAccess;
};

class FileAccess
{
public:
  virtual ~FileAccess() = default;
  virtual bool Exists(const std::string& path);
  virtual std::unique_ptr<FileAccessStream> OpenStream(FileAccessStream& mainFile, bool temporary);
  virtual std::unique_ptr<FileAccessStream> OpenFile(const std::string& path, bool create, bool temporary);
  virtual bool Remove(const std::string& path);
  // A fresh "kelvane_" + 15 capital letters path in folder (the system's
  // temporary folder when empty). The name is taken by creating the file empty
  // (mode 0600, never through a link), so no one else can claim it before the
  // caller opens it; empty when no file could be made.
  virtual std::string MakeTempPath(const std::string& folder);
  // Read and byte mode only (flags 5): a base file that must never change.
  virtual std::unique_ptr<FileAccessStream> OpenFileReadOnly(const std::string& path);

  static FileAccess& Get();
};

} // namespace ke::database
