/*
 * Wraps a C runtime file in an iostream and builds whole-file reads, replacing saves and the
 * clean-up of damaged or left-over files around it. An open stream is a chain of FILE, Buffer and
 * iostream, made in that order by Open and taken down in reverse by Close. Whole-file saves end in
 * WriteBinaryFileAtomic, which fills a temporary file beside the target, forces it to disk and
 * renames it over the target. The temporary name carries the process id, which
 * RemoveStaleTempFiles reads to tell abandoned files from those in use. MoveAsideCorruptFile
 * renames a damaged file and prunes older copies.
 */
#include "FileStream.h"
#include "WidePathFile.h"

#include "FileSystem.h"
#include "Core/Log/KELog.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <istream>
#include <streambuf>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ke {
namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// Makes a rename in the folder durable. Some file systems cannot sync a folder
// (EINVAL): nothing more can be done there.
void SyncFolder(const FilePath& folder)
{
  // A target with a bare name has an empty folder, which stands for the current directory.
  const std::string native = folder.IsEmpty() ? std::string(".") : folder.GetNativePath().native();
  const int fd = ::open(native.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    if (::fsync(fd) != 0) err = errno;
    ::close(fd);
  }
  if (err != 0 && err != EINVAL)
    KE_LOG_WARN("WriteBinaryFileAtomic: syncing folder '{}' failed: {}", native, ErrnoText(err));
}

// The text is 15 characters long: eight digits, a dash and six digits. MoveAsideCorruptFile relies
// on that length and on text order being time order.
std::string UtcStamp()
{
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y%m%d-%H%M%S", &tm);
  return std::string(buf, n);
}

template <typename TOut>
bool ReadWhole(const FilePath& path, TOut& out)
{
  // A path that is not a regular file leaves out untouched, while the later failures clear it. An
  // empty file is a success with empty contents.
  if (!path.IsFile()) return false;
  FileStream stream(path, FileStream::kReadMode);
  if (!stream.IsOpen()) {
    KE_LOG_INFO("Error opening file. Wrong path or access denied. File: '{}'", path.ToString());
    out.clear();
    return false;
  }
  const int64_t size = stream.GetSize();
  if (size < 0) {
    KE_LOG_INFO("Error reading file data. File: '{}'", path.ToString());
    out.clear();
    return false;
  }
  bool read = false;
  try {
    out.assign(static_cast<size_t>(size), 0);
    read = stream.Read(out.data(), out.size());
  } catch (const std::exception&) {
    // A file larger than memory allows is a read failure, not a crash.
  }
  if (!read) {
    KE_LOG_INFO("Error reading file data. File: '{}'", path.ToString());
    out.clear();
    return false;
  }
  return true;
}

} // namespace

// Unbuffered stream buffer over the C runtime file: the runtime's own buffer
// is the only one, so the iostream and the direct calls never disagree.
class FileStream::Buffer final : public std::streambuf {
public:
  explicit Buffer(FILE* file) : mFile(file) {}

protected:
  int_type overflow(int_type c) override
  {
    // An end-of-file argument means there is no character to write, and the answer must be
    // something other than end-of-file to count as success.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    return std::fputc(c, mFile) == EOF ? traits_type::eof() : c;
  }
  int_type underflow() override
  {
    // Peeks: the character is put back so the file position stays put. uflow is the one that
    // consumes it.
    const int c = std::fgetc(mFile);
    if (c == EOF) return traits_type::eof();
    std::ungetc(c, mFile);
    return c;
  }
  int_type uflow() override
  {
    const int c = std::fgetc(mFile);
    return c == EOF ? traits_type::eof() : c;
  }
  int_type pbackfail(int_type c) override
  {
    // End-of-file here asks to step back without naming the character. No copy of past input is
    // kept, so that cannot be done.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::eof();
    return std::ungetc(c, mFile) == EOF ? traits_type::eof() : c;
  }
  std::streamsize xsgetn(char* s, std::streamsize n) override
  {
    if (n < 4096) return static_cast<std::streamsize>(std::fread(s, 1, static_cast<size_t>(n), mFile));
    std::streamsize done = 0;
    while (done < n) {
      // Long reads go in pieces below 4096 bytes: 10000 bytes are read as 4095, 4095 and 1810. A
      // short piece means the end or an error, and the count so far is returned.
      const size_t piece = static_cast<size_t>(std::min<std::streamsize>(4095, n - done));
      const size_t got = std::fread(s + done, 1, piece, mFile);
      done += static_cast<std::streamsize>(got);
      if (got < piece) break;
    }
    return done;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override
  {
    return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), mFile));
  }
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override
  {
    // The file has a single position for reading and writing, so the open mode is not looked at.
    const int whence = dir == std::ios_base::beg ? SEEK_SET : dir == std::ios_base::cur ? SEEK_CUR : SEEK_END;
    if (::fseeko(mFile, off, whence) != 0) return pos_type(off_type(-1));
    return pos_type(::ftello(mFile));
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode which) override
  {
    return seekoff(off_type(pos), std::ios_base::beg, which);
  }
  int sync() override { return std::fflush(mFile) == 0 ? 0 : -1; }

private:
  FILE* mFile;
};

FileStream::FileStream(const FilePath& path, uint32_t flags) { Open(path, flags); }
FileStream::FileStream(const FilePath& path) { Open(path, kReadMode); }
FileStream::FileStream(const std::string& utf8Path, uint32_t flags) { Open(FilePath(utf8Path), flags); }

FileStream::~FileStream() { Close(); }

void FileStream::Open(const FilePath& path, uint32_t flags)
{
  if (flags & FileTruncate) {
    if (path.IsDirectory()) {
      // Never truncate or replace a folder that stands where a file should go.
      KE_LOG_ERROR("FileStream::Open: '{}' is a folder, not opened for writing", path.ToString());
      return;
    }
    // A missing target first gets its folder and an empty file. That handle is closed at once; the
    // one the stream keeps comes from the open further down.
    if (!path.Exists()) {
      const FilePath folder = path.GetDirectory();
      if (!folder.IsEmpty() && !folder.Exists()) FileSystem::CreateDir(folder);
      if (FILE* created = OpenFileW(path.GetNativePath(), 10)) std::fclose(created);
    }
  }
  KELog::AddValue("Files/Open Total", 1.0f);
  KELog::SetText("Files/Last File Open", path.ToString());
  FileSystem::CountOpenOp();
  // Truncating implies writing, even when the caller passed only FileTruncate.
  const uint32_t openFlags = (flags & FileTruncate) ? (flags | FileWrite) : flags;
  mFile = OpenFileW(path.GetNativePath(), openFlags);
  if (!mFile) return;
  // Counted only after a successful open, so that the -1 in Close balances it; the total above
  // also includes failed attempts.
  KELog::AddValue("Files/Open Now", 1.0f);
  mBuffer = std::make_unique<Buffer>(mFile);
  mStream = std::make_unique<std::iostream>(mBuffer.get());
}

void FileStream::Close()
{
  if (!mFile) return;
  KELog::AddValue("Files/Open Now", -1.0f);
  // The stream points at the buffer and the buffer at the file, so they go in this order. The
  // fclose then writes out what the runtime still holds.
  mStream.reset();
  mBuffer.reset();
  std::fclose(mFile);
  mFile = nullptr;
}

// Valid only while IsOpen() is true, since there is no stream object before Open succeeds or after
// Close.
std::iostream& FileStream::GetStream() { return *mStream; }

uint32_t FileStream::GetCapabilities() const { return 31; }
uint32_t FileStream::QueryCapabilities() const { return GetCapabilities(); }
bool FileStream::IsOpen() const { return mFile != nullptr; }

int64_t FileStream::GetSize()
{
  if (!mFile) return -1;
  // The position is remembered and put back, so asking for the size between two reads does not
  // disturb them.
  const off_t pos = ::ftello(mFile);
  if (::fseeko(mFile, 0, SEEK_END) != 0) return -1;
  const off_t size = ::ftello(mFile);
  ::fseeko(mFile, pos, SEEK_SET);
  return size;
}

void FileStream::Seek(int64_t offset, int origin)
{
  if (!mFile || origin < 0 || origin > 2) return;
  ::fseeko(mFile, offset, origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END);
}

int64_t FileStream::Tell() { return mFile ? ::ftello(mFile) : -1; }

bool FileStream::Read(void* destination, size_t count)
{
  if (!mStream) return false;
  // An earlier read past the end leaves its error bits set, and without clearing them this read
  // would fail at once, even after a Seek back.
  mStream->clear();
  mStream->read(static_cast<char*>(destination), static_cast<std::streamsize>(count));
  // All or nothing for the caller: a short read gives false, though the bytes that did arrive are
  // already in the destination.
  return !mStream->fail() && !mStream->eof();
}

bool FileStream::Write(const void* source, size_t count)
{
  if (!mStream) return false;
  mStream->clear();
  mStream->write(static_cast<const char*>(source), static_cast<std::streamsize>(count));
  // Success means the runtime took the bytes. A full disk may show only when they are flushed or
  // the file is closed.
  return !mStream->fail();
}

std::vector<uint8_t> FileStream::ReadAll()
{
  std::vector<uint8_t> bytes;
  if (!mFile || ::fseeko(mFile, 0, SEEK_END) != 0) return bytes;
  const off_t size = ::ftello(mFile);
  // A closed stream, an empty file and a failed read all give an empty vector; ReadBinaryFile can
  // tell an empty file from a failure.
  if (size <= 0) return bytes;
  ::fseeko(mFile, 0, SEEK_SET);
  bytes.resize(static_cast<size_t>(size));
  if (!Read(bytes.data(), bytes.size())) bytes.clear();
  return bytes;
}

bool FileStream::ReadBinaryFile(const FilePath& path, std::string& out) { return ReadWhole(path, out); }
bool FileStream::ReadBinaryFile(const FilePath& path, std::vector<uint8_t>& out) { return ReadWhole(path, out); }
bool FileStream::ReadTextFile(const FilePath& path, std::string& out) { return ReadWhole(path, out); }

namespace {

// A plain writer opens its target as a stream open would, and is counted as one.
void CountPlainWriterOpen(const FilePath& path)
{
  KELog::AddValue("Files/Open Total", 1.0f);
  KELog::SetText("Files/Last File Open", path.ToString());
}

} // namespace

// Every whole-file save replaces its target: writing in place would truncate the old file
// first, and a full disk, a size limit or a crash part-way would then lose it.
bool FileStream::WriteBinaryFile(const FilePath& path, ByteRange first, ByteRange second)
{
  CountPlainWriterOpen(path);
  return WriteBinaryFileAtomic(path, first, second);
}

bool FileStream::WriteFile(const FilePath& path, ByteRange bytes) { return WriteBinaryFile(path, bytes); }

bool FileStream::WriteTextFile(const FilePath& path, std::string_view text)
{
  return WriteBinaryFile(path, ByteRange(text));
}

bool FileStream::WriteTextFileIfChanged(const FilePath& path, std::string_view text)
{
  if (path.Exists()) {
    std::string current;
    // False means nothing was replaced: the text was equal, or the write below failed. An equal
    // file keeps its modification time, and one that cannot be read is written anew.
    if (ReadTextFile(path, current) && current == text) return false;
  }
  CountPlainWriterOpen(path);
  return WriteBinaryFileAtomic(path, ByteRange(text));
}

FILE* FileStream::MakeTempName(const FilePath& target, FilePath& tempPath)
{
  static std::atomic<uint64_t> sCounter{0};
  // The name stays in the target's folder because a rename cannot cross file systems. The process
  // id separates processes and the counter separates calls: "a.txt.tmp12-3" is for "a.txt" in
  // process 12.
  const std::string prefix = target.ToString() + ".tmp" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 64; ++attempt) {
    tempPath = FilePath(prefix + std::to_string(sCounter.fetch_add(1)));
    if (tempPath.IsEmpty()) return nullptr;
    // The "x" makes creation fail if the name exists, so a file is never shared with another
    // writer; "e" keeps the handle out of programs started later.
    FILE* file = std::fopen(tempPath.GetNativePath().c_str(), "wbxe");
    if (file) return file;
    // A taken name may be left from an earlier process with the same id, so the next number is
    // tried. Other errors would repeat, and errno is left for the caller to report.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

bool FileStream::IsTempName(std::string_view path, uint64_t* pid)
{
  const size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t tmp = name.rfind(".tmp");
  if (tmp == std::string_view::npos || tmp == 0) return false;
  const std::string_view rest = name.substr(tmp + 4);
  const size_t dash = rest.find('-');
  // Both numbers must be present. At most 19 digits are taken for the process id, which always
  // fits in 64 bits, so the sum below cannot overflow.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size() || dash > 19) return false;
  uint64_t value = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i == dash) continue;
    // Also turns down a second dash and names such as "a.tmpl-1", where "l" follows the marker.
    if (rest[i] < '0' || rest[i] > '9') return false;
    if (i < dash) value = value * 10 + uint64_t(rest[i] - '0');
  }
  if (pid) *pid = value;
  return true;
}

namespace {

// A process id that may still be running: one we cannot signal for want of rights is
// someone else's live process.
bool ProcessMayRun(uint64_t pid)
{
  // Zero would address the caller's whole process group, and a value too large for pid_t would
  // change in the cast, so both are ruled out before kill.
  if (pid == 0 || pid > uint64_t(std::numeric_limits<pid_t>::max())) return false;
  if (pid == uint64_t(::getpid())) return true;
  // Signal 0 delivers nothing and only tests whether the process exists.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
}

} // namespace

size_t FileStream::RemoveStaleTempFiles(const FilePath& folder)
{
  size_t removed = 0;
  if (!folder.IsDirectory()) return removed;
  std::error_code ec;
  // The default walk does not enter linked folders; links to files are not regular here.
  fs::recursive_directory_iterator it(folder.GetNativePath(), fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    uint64_t pid = 0;
    const std::string path = it->path().generic_string();
    // The name is tested first, so ordinary files are dismissed without asking for their type.
    if (!IsTempName(path, &pid) || !it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (ProcessMayRun(pid)) continue;
    // Kept apart from the walk's own error, so one file that cannot be removed does not end the
    // walk.
    std::error_code removeError;
    if (fs::remove(it->path(), removeError)) {
      ++removed;
      KE_LOG_INFO("FileStream::RemoveStaleTempFiles: removed '{}', left by process {}", path, pid);
    } else if (removeError) {
      KE_LOG_WARN("FileStream::RemoveStaleTempFiles: could not remove '{}' ({})", path, removeError.message());
    }
  }
  if (ec) KE_LOG_WARN("FileStream::RemoveStaleTempFiles: walking '{}' stopped ({})", folder.ToString(), ec.message());
  return removed;
}

bool FileStream::WriteBinaryFileAtomic(const FilePath& target, ByteRange first, ByteRange second, uint32_t options)
{
  const FilePath folder = target.GetDirectory();
  if (!folder.IsEmpty() && !folder.Exists()) FileSystem::CreateDir(folder);

  FilePath temp;
  errno = 0;
  FILE* file = MakeTempName(target, temp);
  if (!file) {
    // Logging may change errno, so it is saved and put back for the caller, here and on the later
    // failure paths.
    const int why = errno;
    KE_LOG_WARN("WriteBinaryFileAtomic: cannot create '{}': {}", temp.ToString(), ErrnoText(why));
    errno = why;
    return false;
  }
  FileSystem::CountOpenOp();

  int err = 0;
  // The replacement keeps the permissions of the file it replaces (a private file stays
  // private); a new file gets the usual ones.
  struct stat existing{};
  // The mode is set before any data goes in, so the contents are not exposed under wider
  // permissions while being written.
  if (options & kAtomicPrivate) {
    if (::fchmod(::fileno(file), S_IRUSR | S_IWUSR) != 0) err = errno;
  } else if (::stat(target.GetNativePath().c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      ::fchmod(::fileno(file), existing.st_mode & 07777) != 0)
    err = errno;
  // Each step zeroes errno first, so an old value is not taken for the cause. A failure that sets
  // none becomes EIO, which keeps err non-zero.
  auto fail = [&err]() { err = errno != 0 ? errno : EIO; };
  for (const ByteRange& part : {first, second}) {
    if (err || part.empty()) continue;
    errno = 0;
    if (std::fwrite(part.data, 1, part.size, file) != part.size) fail();
  }
  if (!err) {
    errno = 0;
    // The flush hands the runtime's buffer to the system, and fsync then forces it to disk.
    // Without both before the rename, a crash could leave the target's name on incomplete data.
    if (std::fflush(file) != 0) fail();
  }
  if (!err) {
    errno = 0;
    if (::fsync(::fileno(file)) != 0) fail();
  }
  errno = 0;
  // The file is closed even after an error, and an earlier error stays the reported one.
  if (std::fclose(file) != 0 && !err) fail();

  if (err) {
    KE_LOG_WARN("WriteBinaryFileAtomic: writing '{}' failed ({}); '{}' left unchanged", temp.ToString(),
                ErrnoText(err), target.ToString());
    ::unlink(temp.GetNativePath().c_str());
    errno = err;
    return false;
  }
  std::error_code ec;
  // The rename replaces the target in one step, so a reader finds either the whole old file or the
  // whole new one.
  fs::rename(temp.GetNativePath(), target.GetNativePath(), ec);
  if (ec) {
    KE_LOG_WARN("WriteBinaryFileAtomic: rename '{}' -> '{}' failed: {}", temp.ToString(), target.ToString(),
                ec.message());
    ::unlink(temp.GetNativePath().c_str());
    errno = ec.value() != 0 ? ec.value() : EIO;
    return false;
  }
  // Until the folder is synced a crash can bring back the old file, or none,
  // although this call reported the new one in place. The new file is in
  // place either way, so a failed folder sync is only logged.
  SyncFolder(folder);
  return true;
}

FilePath FileStream::MoveAsideCorruptFile(const FilePath& path, uint32_t keep, bool quiet)
{
  if (!path.Exists()) return {};
  const std::string name = path.GetFilename().ToString();
  const std::string marker = name + ".corrupt-";
  const std::string base = marker + UtcStamp();
  const FilePath parent = path.GetParent();

  FilePath candidate = parent.Join(base);
  // Copies made within the same second get "-1", "-2" and so on after the stamp, so that an
  // earlier copy is not overwritten.
  for (int attempt = 1; attempt < 100; ++attempt) {
    std::error_code ec;
    const fs::file_status status = fs::status(candidate.GetNativePath(), ec);
    FileSystem::CountStatOp();
    if (ec || status.type() == fs::file_type::not_found) break;
    candidate = parent.Join(base + "-" + std::to_string(attempt));
  }

  std::error_code ec;
  fs::rename(path.GetNativePath(), candidate.GetNativePath(), ec);
  if (ec) {
    // Deleting here would lose the only copy of what may still be recoverable.
    if (!quiet)
      KE_LOG_WARN("MoveAsideCorruptFile: rename '{}' failed ({}), leaving it in place", path.ToString(), ec.message());
    return {};
  }
  FilePath result = candidate;

  // Prune by time, oldest first. The stamp sorts by time as text; the "-N"
  // suffix of copies made within one second must compare as a number, or
  // "-10" would sort before "-2".
  struct Copy {
    std::string stamp;
    int64_t suffix;
    FilePath path;
  };
  std::vector<Copy> copies;
  FileSystem::CountDirOp();
  fs::directory_iterator it(parent.IsEmpty() ? fs::path(".") : parent.GetNativePath(), ec);
  // The move has already succeeded, so a folder that cannot be listed only skips the pruning.
  if (ec) return result;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return result;
    const std::string entryName = it->path().filename().native();
    if (entryName.compare(0, marker.size(), marker) != 0) continue;
    const std::string rest = entryName.substr(marker.size());
    Copy copy{rest, -1, parent.Join(entryName)};
    if (rest.size() >= 15) {
      copy.stamp = rest.substr(0, 15);
      copy.suffix = 0;
      // A bare stamp counts as 0 and "-10" as 10. The length limit allows at most 17 digits, which
      // stoll can hold; any other tail becomes -1 and sorts before the bare stamp.
      if (rest.size() > 16 && rest[15] == '-' &&
          std::all_of(rest.begin() + 16, rest.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
          rest.size() < 16 + 18)
        copy.suffix = std::stoll(rest.substr(16));
      else if (rest.size() != 15)
        copy.suffix = -1;
    }
    copies.push_back(std::move(copy));
  }
  if (copies.size() <= keep) return result;
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    if (a.stamp != b.stamp) return a.stamp < b.stamp;
    return a.suffix < b.suffix;
  });
  // The copy just made is counted too: with five copies and keep at 2, the three oldest go.
  const size_t excess = copies.size() - keep;
  for (size_t i = 0; i < excess; ++i) {
    std::error_code ignored;
    fs::remove(copies[i].path.GetNativePath(), ignored);
    // With keep at 0 the fresh copy is pruned as well, and the empty result tells the caller there
    // is no copy to point to.
    if (copies[i].path == result) result = FilePath();
  }
  return result;
}

} // namespace ke
