// POSIX stand-in for the Windows file handles the record files were made for:
// open(2) with O_CLOEXEC, one descriptor per stream read and written with
// pread/pwrite at the stream's own 64-bit position, and delete-on-last-close
// ("D" in a mode) by counting the streams open on each file.
#include "FileAccess.h"

#include "Core/File/FilePath.h"
#include "Core/File/FileSystem.h"
#include "Core/File/WidePathFile.h"
#include "Core/Log/Log.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ke::database {

// What the streams of one file share: the name to remove when the last of
// them closes, if any of them asked for that.
struct FileAccessShared
{
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  std::atomic<bool> deleteOnClose{false};

  ~FileAccessShared();
};

namespace {

constexpr uint64_t kMaxTransfer = uint64_t(1) << 30;

// The open(2) flags of a C mode string once "b" and "D" are stripped; -1 for
// a string that is none of r, r+, w, w+.
int OpenFlagsOf(const char* mode, bool& deleteOnClose)
{
  std::string m;
  deleteOnClose = false;
  for (const char* c = mode; *c; ++c) {
    if (*c == 'D') deleteOnClose = true;
    else if (*c != 'b') m.push_back(*c);
  }
  if (m == "r") return O_RDONLY;
  if (m == "r+") return O_RDWR;
  if (m == "w") return O_WRONLY | O_CREAT | O_TRUNC;
  if (m == "w+") return O_RDWR | O_CREAT | O_TRUNC;
  return -1;
}

// Streams opened by name on the same file share one record, so the file goes
// only when the last of them closes.
std::mutex gSharedMutex;
std::map<std::pair<dev_t, ino_t>, std::weak_ptr<FileAccessShared>> gShared;

std::shared_ptr<FileAccessShared> ShareFile(int fd, const std::string& path, bool deleteOnClose)
{
  struct stat st{};
  if (::fstat(fd, &st) != 0) return nullptr;
  std::lock_guard lock(gSharedMutex);
  auto& slot = gShared[{st.st_dev, st.st_ino}];
  std::shared_ptr<FileAccessShared> shared = slot.lock();
  if (!shared) {
    shared = std::make_shared<FileAccessShared>();
    shared->path = path;
    shared->dev = st.st_dev;
    shared->ino = st.st_ino;
    slot = shared;
  }
  if (deleteOnClose) shared->deleteOnClose = true;
  return shared;
}

} // namespace

FileAccessShared::~FileAccessShared()
{
  {
    std::lock_guard lock(gSharedMutex);
    auto it = gShared.find({dev, ino});
    if (it != gShared.end() && it->second.expired()) gShared.erase(it);
  }
  if (deleteOnClose && ::unlink(path.c_str()) != 0 && errno != ENOENT)
    KE_LOG_WARN("FileAccessStream: cannot delete '{}' on close ({})", path, std::strerror(errno));
}

// The record files' modes are the file streams' own table.
const char* FileAccessModeString(uint32_t flags) { return OpenModeString(flags); }

FileAccessStream::FileAccessStream(std::shared_ptr<FileAccessShared> file) : mFile(std::move(file)) {}

FileAccessStream::~FileAccessStream()
{
  if (mFd >= 0) ::close(mFd);
}

int32_t FileAccessStream::Seek(int64_t offset, uint32_t origin)
{
  if (mFd < 0) return -1;
  int64_t base = mPosition;
  if (origin == 0) {
    base = 0;
  } else if (origin == 2) {
    struct stat st{};
    if (::fstat(mFd, &st) != 0) return -1;
    base = st.st_size;
  }
  int64_t target = 0;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
  mPosition = target;
  return 0;
}

bool FileAccessStream::Write(const void* buffer, uint64_t size)
{
  if (mFd < 0) return false;
  if (size > uint64_t(std::numeric_limits<int64_t>::max() - mPosition)) return false;
  const char* p = static_cast<const char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pwrite(mFd, p, size < kMaxTransfer ? size : kMaxTransfer, mPosition);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= uint64_t(n), mPosition += n;
  }
  return true;
}

bool FileAccessStream::Read(void* buffer, uint64_t size)
{
  if (mFd < 0) return false;
  if (size > uint64_t(std::numeric_limits<int64_t>::max() - mPosition)) return false;
  char* p = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(mFd, p, size < kMaxTransfer ? size : kMaxTransfer, mPosition);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n, size -= uint64_t(n), mPosition += n;
  }
  return true;
}

int32_t FileAccessStream::Flush()
{
  return mFd >= 0 ? 0 : -1;
}

int64_t FileAccessStream::Tell()
{
  return mFd >= 0 ? mPosition : -1;
}

int32_t FileAccessStream::Sync()
{
  if (mFd < 0) {
    errno = EBADF;
    return -1;
  }
  int r;
  while ((r = ::fdatasync(mFd)) != 0 && errno == EINTR) {
  }
  return r == 0 ? 0 : -1;
}

std::unique_ptr<FileAccessStream> FileAccessStream::Duplicate(uint32_t flags)
{
  const char* mode = FileAccessModeString(flags);
  bool deleteOnClose = false;
  const int oflags = mode ? OpenFlagsOf(mode, deleteOnClose) : -1;
  if (mFd < 0 || oflags < 0) return std::make_unique<FileAccessStream>();
  // The descriptor's own link reaches this very file even if its name moved.
  const std::string self = "/proc/self/fd/" + std::to_string(mFd);
  const int fd = ::open(self.c_str(), oflags | O_CLOEXEC, 0600);
  if (fd < 0) return std::make_unique<FileAccessStream>();
  if (deleteOnClose) mFile->deleteOnClose = true;
  auto stream = std::make_unique<FileAccessStream>(mFile);
  stream->mFd = fd;
  return stream;
}

bool FileAccess::Exists(const std::string& path)
{
  return FilePath(path).Exists();
}

std::unique_ptr<FileAccessStream> FileAccess::OpenStream(FileAccessStream& mainFile, bool temporary)
{
  return mainFile.Duplicate(temporary ? 23 : 7);
}

std::unique_ptr<FileAccessStream> FileAccess::OpenFile(const std::string& path, bool create, bool temporary)
{
  const uint32_t flags = (temporary ? 23u : 7u) + (create ? 8u : 0u);
  bool deleteOnClose = false;
  int oflags = OpenFlagsOf(FileAccessModeString(flags), deleteOnClose);
  // A temporary file is ours alone: never reached through a link, never
  // readable by others.
  const mode_t perm = temporary ? 0600 : 0666;
  if (temporary) oflags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), oflags | O_CLOEXEC, perm);
  if (fd < 0) return std::make_unique<FileAccessStream>();
  std::shared_ptr<FileAccessShared> shared = ShareFile(fd, path, deleteOnClose);
  if (!shared) {
    ::close(fd);
    return std::make_unique<FileAccessStream>();
  }
  auto stream = std::make_unique<FileAccessStream>(std::move(shared));
  stream->mFd = fd;
  return stream;
}

std::unique_ptr<FileAccessStream> FileAccess::OpenFileReadOnly(const std::string& path)
{
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::make_unique<FileAccessStream>();
  std::shared_ptr<FileAccessShared> shared = ShareFile(fd, path, false);
  if (!shared) {
    ::close(fd);
    return std::make_unique<FileAccessStream>();
  }
  auto stream = std::make_unique<FileAccessStream>(std::move(shared));
  stream->mFd = fd;
  return stream;
}

bool FileAccess::Remove(const std::string& path)
{
  return FileSystem::Remove(FilePath(path));
}

std::string FileAccess::MakeTempPath(const std::string& folder)
{
  // The platform layer's temporary name ("kelvane_" and 15 capitals), claimed as an empty
  // file so that no one else takes it before the record file opens it.
  try {
    const FilePath path =
      FilePath::MakeTempPath("kelvane_", folder.empty() ? std::nullopt : std::optional<FilePath>(FilePath(folder)));
    if (path.IsEmpty()) {
      KE_LOG_ERROR("FileAccess::MakeTempPath: no temporary file in '{}'", folder);
      return {};
    }
    return path.ToString();
  } catch (const std::exception& e) {
    KE_LOG_ERROR("FileAccess::MakeTempPath: no temporary folder ({})", e.what());
    return {};
  }
}

FileAccess& FileAccess::Get()
{
  static FileAccess sInstance;
  return sInstance;
}

} // namespace ke::database
