// What the atomic replace syncs, and when. This test binary's fsync takes the
// place of the C library's for the whole process: it notes what each synced
// descriptor names and what the target holds at that moment, then syncs.
#include "Core/File/FileStream.h"
#include "TestHelpers.h"

#include <climits>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace {

struct Sync {
  std::string path;
  std::string targetText;
};

std::mutex gSyncMutex;
std::vector<Sync> gSyncs;
std::string gWatchedTarget;

std::string ReadAll(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

extern "C" int fsync(int fd)
{
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof(buf));
  {
    std::lock_guard lock(gSyncMutex);
    if (!gWatchedTarget.empty())
      gSyncs.push_back({n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string(),
                        ReadAll(gWatchedTarget)});
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace ke {
namespace {

using FileSyncTest = test::TempDirTest;

TEST_F(FileSyncTest, AtomicReplaceSyncsTheFileAndThenItsFolder)
{
  std::filesystem::create_directories(P("cfg"));
  const std::string target = P("cfg/User.keConfig");
  Write(target, "old");
  {
    std::lock_guard lock(gSyncMutex);
    gSyncs.clear();
    gWatchedTarget = target;
  }
  const bool ok = FileStream::WriteBinaryFileAtomic(FilePath(target), std::string("new"));
  std::vector<Sync> syncs;
  {
    std::lock_guard lock(gSyncMutex);
    gWatchedTarget.clear();
    syncs.swap(gSyncs);
  }
  ASSERT_TRUE(ok);
  ASSERT_EQ(syncs.size(), 2u);
  // First the new content under its temporary name, while the target still holds the old...
  EXPECT_EQ(syncs[0].path.rfind(std::filesystem::canonical(P("cfg")).string() + "/", 0), 0u) << syncs[0].path;
  EXPECT_NE(syncs[0].path, target);
  EXPECT_EQ(syncs[0].targetText, "old");
  // ...then the folder, after the rename put the new file in place.
  EXPECT_EQ(syncs[1].path, std::filesystem::canonical(P("cfg")).string());
  EXPECT_EQ(syncs[1].targetText, "new");
  EXPECT_EQ(Read(target), "new");
  EXPECT_EQ(Logged(), "");
}

} // namespace
} // namespace ke
