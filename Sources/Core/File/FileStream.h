// ke::FileStream: a file opened by path and open-mode flags, with a small
// stream interface and a standard iostream over the same file (no buffer of
// its own: the C runtime's is the only one). Beside it the whole-file
// functions most code uses: read a file, write a buffer or a text (only when
// it changed), each replacing the file atomically through a temporary file
// beside it, and move a damaged file aside under a dated name. Opens are counted in
// "Files/Open Now", "Files/Open Total" and "Files/Last File Open".
#pragma once

#include "FilePath.h"
#include "WidePathFile.h"

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ke {

enum FileOpenFlags : uint32_t {
  FileRead = 1,
  FileWrite = 2,
  FileBinary = 4,
  FileTruncate = 8,  // create or truncate; implies FileWrite
  FileTemporary = 16, // deleted when closed
};

// A read-only view of bytes for the writers: from a string, a byte vector or a span.
struct ByteRange {
  const uint8_t* data = nullptr;
  size_t size = 0;
  ByteRange() = default;
  ByteRange(const void* bytes, size_t count) : data(static_cast<const uint8_t*>(bytes)), size(count) {}
  ByteRange(std::string_view text) : data(reinterpret_cast<const uint8_t*>(text.data())), size(text.size()) {}
  ByteRange(const std::string& text) : ByteRange(std::string_view(text)) {}
  ByteRange(std::span<const uint8_t> bytes) : data(bytes.data()), size(bytes.size()) {}
  ByteRange(const std::vector<uint8_t>& bytes) : data(bytes.data()), size(bytes.size()) {}
  bool empty() const { return size == 0; }
};

class FileStream {
public:
  static constexpr uint32_t kReadMode = FileRead | FileBinary;       // 5
  static constexpr uint32_t kWriteMode = FileBinary | FileTruncate;  // 12, opened as 14
  static constexpr uint32_t kRewriteMode = kWriteMode | FileRead;    // 13, opened as 15

  FileStream(const FilePath& path, uint32_t flags);
  explicit FileStream(const FilePath& path);
  FileStream(const std::string& utf8Path, uint32_t flags);
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;

  virtual ~FileStream();
  virtual uint32_t GetCapabilities() const;
  virtual int64_t GetSize();
  virtual bool IsOpen() const;
  // origin: 0 start, 1 current position, 2 end; any other does nothing.
  virtual void Seek(int64_t offset, int origin);
  virtual int64_t Tell();
  virtual bool Read(void* destination, size_t count);
  virtual bool Write(const void* source, size_t count);
  virtual uint32_t QueryCapabilities() const;
  virtual std::vector<uint8_t> ReadAll();

  void Close();
  // The formatted-stream view of the same file; only valid while open.
  std::iostream& GetStream();

  // Whole-file functions.
  static bool ReadBinaryFile(const FilePath& path, std::string& out);
  static bool ReadBinaryFile(const FilePath& path, std::vector<uint8_t>& out);
  static bool ReadTextFile(const FilePath& path, std::string& out);
  // The writers replace the file as WriteBinaryFileAtomic does: a failed save keeps the
  // old file and reports false.
  static bool WriteBinaryFile(const FilePath& path, ByteRange first, ByteRange second = {});
  static bool WriteFile(const FilePath& path, ByteRange bytes);
  static bool WriteTextFile(const FilePath& path, std::string_view text);
  static bool WriteTextFileIfChanged(const FilePath& path, std::string_view text);
  // Writes a temporary file beside target (with the permissions of the file it
  // replaces), flushes it to disk, renames it over target and syncs the folder, so
  // the rename survives a crash too; on any failure before the rename target is
  // untouched, the temporary removed and errno says why. kAtomicPrivate makes the new file 0600 whatever
  // the old one was (files holding credentials), before any byte is written.
  static constexpr uint32_t kAtomicPrivate = 1;
  static bool WriteBinaryFileAtomic(const FilePath& target, ByteRange first, ByteRange second = {},
                                    uint32_t options = 0);
  // Renames path to "<name>.corrupt-<UTC %Y%m%d-%H%M%S>" and keeps the newest
  // `keep` such copies. Returns the new path; empty when path does not exist
  // or could not be moved (it then stays where it was: never the only copy lost, and a
  // warning says so unless the caller reports the outcome itself: `quiet`).
  static FilePath MoveAsideCorruptFile(const FilePath& path, uint32_t keep, bool quiet = false);
  // Creates "<target>.tmp<pid>-<n>" exclusively for binary writing.
  static FILE* MakeTempName(const FilePath& target, FilePath& tempPath);
  // True when the last element of path is such a name (something before ".tmp", then
  // decimal digits, "-" and decimal digits); pid gets the process id it names.
  static bool IsTempName(std::string_view path, uint64_t* pid = nullptr);
  // Removes below folder the temporaries a killed writer left: regular files of that
  // name whose process no longer runs. Never one of a live process (this one included),
  // nor anything behind a symbolic link. Returns how many were removed.
  static size_t RemoveStaleTempFiles(const FilePath& folder);

private:
  class Buffer;
  void Open(const FilePath& path, uint32_t flags);

  FILE* mFile = nullptr;
  std::unique_ptr<Buffer> mBuffer;
  std::unique_ptr<std::iostream> mStream;
};

} // namespace ke
