// The worker job exchange: block layout, term commands seen by another
// process, the release budget, robust mutexes and remote collection.
#include "game_core/Raytrace/KERaytrace.h"
#include "KmHalf.h"
#include "KmProjCore.h"

#include "km_t/TLogStream.h"
#include "km_t/Tests/KmTestLog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using LogCapture = kmtest::GLogCapture;
using Ex = KmProjIPCSharedMem;

// The name holds the process id and the running test's name, so test processes running side by
// side don't share a directory. Leftovers under the same name are removed first.
struct Folder
{
  fs::path path;
  Folder()
  {
    path = fs::temp_directory_path() / ("ke_ipc_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

// The folder is declared first and so destroyed last, after the destructor body has closed the
// blocks and mutexes whose files lie in it.
struct Exchange
{
  Folder folder;
  KmMutexTable mutexes;
  Ex ex{0};
  Exchange() { ex.mLocalFolder = folder.path.string() + "/"; }
  // Closes the mapped files directly instead of calling ReleaseBlocks, which would post term
  // commands and wait for workers. After a test has called ReleaseBlocks itself, mBlockCount is 0
  // and the loop does nothing.
  ~Exchange()
  {
    for (int i = 0; i < ex.mBlockCount; ++i) ex.mBlocks[i].file.Close();
    ex.mBlockCount = 0;
    KmCloseMutexTable(mutexes);
  }
  // Reaches a slot field by its byte offset. The tests use 24 for the slot's owner and 28 for its
  // state; access is plain, not atomic.
  uint32_t& U32(int block, int slot, int off)
  {
    return *reinterpret_cast<uint32_t*>(Ex::Slot(ex.mBlocks[block].file, slot) + off);
  }
};

TEST(JobExchange, BlocksAreLaidOutWithAlignedJobData)
{
  Exchange e;
  ASSERT_EQ(e.ex.OpenBlock("b0", 3, true, e.mutexes), 0);
  const TMappedFile& f = e.ex.mBlocks[0].file;
  EXPECT_EQ(fs::status(e.folder.path / "b0").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Ex::SlotCount(f), 3);
  for (int i = 0; i < 3; ++i) {
    uint8_t* job = Ex::SlotJob(f, i);
    ASSERT_NE(job, nullptr);
    // Measured from the start of the view, so it holds wherever the file gets mapped.
    EXPECT_EQ((job - static_cast<uint8_t*>(f.mView)) % 8, 0);
  }
  // A hostile count or offset is not followed outside the block.
  *reinterpret_cast<int32_t*>(static_cast<uint8_t*>(f.mView) + 8) = 1 << 30;
  // The count is capped by what fits in the view: 24 bytes of header, then 72 bytes per slot.
  EXPECT_LE(Ex::SlotCount(f), int32_t((f.mViewSize - 24) / 72));
  *reinterpret_cast<int32_t*>(static_cast<uint8_t*>(f.mView) + 8) = 3;
  *reinterpret_cast<uint64_t*>(Ex::Slot(f, 1) + 56) = f.mViewSize - 100;
  // The offset lies inside the view, but the 100 bytes after it are too few for a job.
  EXPECT_EQ(Ex::SlotJob(f, 1), nullptr);
  *reinterpret_cast<uint64_t*>(Ex::Slot(f, 1) + 56) = 4001;
  // 4001 is not a multiple of 8, so the alignment check refuses it.
  EXPECT_EQ(Ex::SlotJob(f, 1), nullptr);
}

TEST(JobExchange, FinishedAndBusySlotsAreNeverPicked)
{
  Exchange e;
  ASSERT_EQ(e.ex.OpenBlock("b0", 4, true, e.mutexes), 0);
  // State 4 is finished and 2 is busy. States 5 and 0 can both be taken, so the search stops at
  // slot 2; once slots 2 and 3 are finished as well, nothing is left.
  const uint32_t states[4] = {4, 2, 5, 0};
  for (int i = 0; i < 4; ++i) e.U32(0, i, 28) = states[i];
  EXPECT_EQ(Ex::FindFreeJobSlot(e.ex.mBlocks[0].file, 0), 2);
  e.U32(0, 2, 28) = 4;
  e.U32(0, 3, 28) = 4;
  EXPECT_EQ(Ex::FindFreeJobSlot(e.ex.mBlocks[0].file, 0), -1);
}

TEST(JobExchange, AnotherProcessSeesTheTermCommandWrittenInOrder)
{
  Exchange e;
  ASSERT_EQ(e.ex.OpenBlock("b0", 2, true, e.mutexes), 0);
  ASSERT_EQ(e.ex.OpenBlock("b1", 2, true, e.mutexes), 1);
  e.U32(0, 0, 28) = 2; // busy: the term goes to slot 1 of block 0
  uint8_t* v0 = static_cast<uint8_t*>(e.ex.mBlocks[0].file.mView);
  *reinterpret_cast<uint64_t*>(v0 + 16) = 41;
  uint8_t* s = Ex::Slot(e.ex.mBlocks[0].file, 1);
  // The child inherits the mapping, so s and v0 point to the same shared memory in both processes.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::atomic_ref<uint32_t> state(*reinterpret_cast<uint32_t*>(s + 28));
    // The state is published last, so once this acquire load sees 2 the other fields may be read.
    // The loop gives up after about five seconds, so a command that does not arrive fails the test
    // instead of hanging it.
    for (int i = 0; i < 5000 && state.load(std::memory_order_acquire) != 2; ++i) ::usleep(1000);
    float one;
    std::memcpy(&one, s + 40, 4);
    // The command takes the old header counter, 41, as its number, and the header must already
    // read 42 by the time the state is visible.
    const bool ok = state.load() == 2 && *reinterpret_cast<uint64_t*>(s) == 41 &&
                    *reinterpret_cast<uint32_t*>(s + 12) == 1 && *reinterpret_cast<uint32_t*>(s + 24) == 0 &&
                    one == 1.0f && *reinterpret_cast<uint64_t*>(v0 + 16) == 42;
    ::_exit(ok ? 0 : 1);
  }
  LogCapture log;
  e.ex.ReleaseBlocks(1000, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(log.Count("Sent 2 'term' commands, 0 failed.\n"), 1u) << log.Text();
  EXPECT_EQ(e.ex.mBlockCount, 0);
}

TEST(JobExchange, FullBlocksFailWithinOneSharedBudget)
{
  Exchange e;
  ASSERT_EQ(e.ex.OpenBlock("b0", 2, true, e.mutexes), 0);
  ASSERT_EQ(e.ex.OpenBlock("b1", 2, true, e.mutexes), 1);
  for (int b = 0; b < 2; ++b)
    for (int i = 0; i < 2; ++i) e.U32(b, i, 28) = 2;
  LogCapture log;
  // The 1500 ms are one budget for both blocks. Block 0 uses it up waiting, so block 1 is released
  // without a single waiting line.
  e.ex.ReleaseBlocks(1000, 1500);
  EXPECT_EQ(log.Count("Sent 0 'term' commands, 2 failed.\n"), 1u) << log.Text();
  EXPECT_GE(log.Count("for workers to finish block 0 jobs.."), 50u);
  EXPECT_EQ(log.Count("for workers to finish block 1 jobs.."), 0u);
  EXPECT_EQ(log.Count("Releasing block 1 .."), 1u);
}

TEST(JobExchange, ABlockWhoseMutexIsHeldGetsNoTermCommand)
{
  Exchange e;
  ASSERT_EQ(e.ex.OpenBlock("b0", 2, true, e.mutexes), 0);
  // The pipe makes the parent wait until the child really holds the mutex; otherwise ReleaseBlocks
  // could get there first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const bool locked = KmMutexWait(e.mutexes, 0, 1000) == 0;
    const char c = locked ? 1 : 0;
    (void)!::write(ready[1], &c, 1);
    ::usleep(1500 * 1000);
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  LogCapture log;
  // Waits 300 ms for a mutex that the child keeps for 1500 ms, so the command for the block must
  // fail.
  e.ex.ReleaseBlocks(300, 0);
  EXPECT_EQ(log.Count("Sent 0 'term' commands, 1 failed.\n"), 1u) << log.Text();
  ::waitpid(pid, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
}

TEST(JobExchange, NoBlocksNoLineButThePause)
{
  Exchange e;
  LogCapture log;
  const auto t0 = std::chrono::steady_clock::now();
  // With no blocks to release, the second argument is still waited out in full.
  e.ex.ReleaseBlocks(1000, 60);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(60));
  EXPECT_EQ(log.Count("Sent "), 0u);
}

TEST(JobExchange, AnAbandonedMutexIsTakenAsDeadOwnerAndUsableAgain)
{
  Exchange e;
  const std::string path = (e.folder.path / "m").string();
  const int32_t m = KmMutexTableOpen(e.mutexes, path.c_str(), true);
  ASSERT_EQ(m, 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child opens the mutex by path in a table of its own, as a separate worker process would.
    KmMutexTable child;
    const int32_t c = KmMutexTableOpen(child, path.c_str(), false);
    ::_exit(c >= 0 && KmMutexWait(child, c, 100) == 0 ? 0 : 1); // dies holding it
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // 0x80 reports that the last owner died, but the mutex is now held by this process and has to be
  // released like after a normal wait. The next wait then returns a plain 0.
  EXPECT_EQ(KmMutexWait(e.mutexes, m, 100), 0x80u);
  EXPECT_EQ(KmMutexRelease(e.mutexes, m), 0);
  EXPECT_EQ(KmMutexWait(e.mutexes, m, 0), 0u);
  EXPECT_TRUE(KmMutexWaitSucceeded(e.mutexes, 0));
  EXPECT_EQ(KmMutexRelease(e.mutexes, m), 0);
  struct Bad
  {
    // The table has one entry, index 0, so these lie below it, just past it and far past it.
    int32_t index;
  } bad[] = {{-1}, {1}, {100}};
  for (const Bad& b : bad) {
    EXPECT_EQ(KmMutexWait(e.mutexes, b.index, 0), 0xFFFFFFFFu) << b.index;
    EXPECT_EQ(KmMutexRelease(e.mutexes, b.index), -1) << b.index;
  }
}

TEST(JobExchange, RemoteProcessingCollectsFinishedTilesAndStopsTheRest)
{
  auto rt = std::make_unique<_KERaytrace>();
  EXPECT_EQ(rt->_RemoteProcessing(0), 0u) << "no table";
  Exchange e;
  ASSERT_EQ(e.ex.OpenBlock("b0", 3, true, e.mutexes), 0);
  rt->mJobBlocks = &e.ex;
  rt->mRemoteJobs = &e.mutexes;
  rt->mTargetMap.Create(8, 8, true, nullptr);
  rt->mPropsMap.Create(8, 8, true, nullptr);
  std::memset(rt->mTargetMap.data, 0, rt->mTargetMap.size);
  // Slot 0 finished (a 2 x 2 tile at (4, 4)), slot 1 posted, slot 2 not a worker's.
  auto job = std::make_unique<_KERaytrace::_Job>();
  job->mSize[0] = job->mSize[1] = 8;
  job->mTileOrigin[0] = job->mTileOrigin[1] = 4;
  job->mTileSize = 2;
  job->mRayCount = 0;
  // Rows in the job are 32 entries apart whatever the tile size: local pixel (1, 1) is 1 * 32 + 1
  // = 33, and the tile origin (4, 4) moves it to (5, 5).
  job->mRays[33].mWords[0] = 0.5f; // pixel (5, 5)
  job->mStats.mPixels = 4;
  std::memcpy(Ex::SlotJob(e.ex.mBlocks[0].file, 0), job.get(), sizeof *job);
  // Owner 3 marks a slot held by a worker. Slot 2 has the busy state but another owner, so neither
  // collection nor stop may touch it.
  const uint32_t owner[3] = {3, 3, 1}, state[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) e.U32(0, i, 24) = owner[i], e.U32(0, i, 28) = state[i];
  EXPECT_EQ(rt->_RemoteProcessing(0), 1u);
  EXPECT_EQ(e.U32(0, 0, 28), 0u);
  EXPECT_EQ(KmHalfToFloat(rt->mTargetMap.data[rt->mTargetMap.stride * 5 + 5].c[0]), 0.5f);
  EXPECT_EQ(rt->mRunStats.mPixels, 4u);
  EXPECT_EQ(rt->mRemoteDone, 1);
  // A stop reaches every slot a worker holds: a finished tile left behind is dropped,
  // so a later collection does not store it into another run's maps.
  e.U32(0, 0, 28) = 4;
  // Argument 1 asks for a stop. Both worker slots go to state 5, the finished one included, and
  // mRemoteDone staying at 1 below shows that its tile was not stored.
  EXPECT_EQ(rt->_RemoteProcessing(1), 2u);
  EXPECT_EQ(e.U32(0, 0, 28), 5u);
  EXPECT_EQ(e.U32(0, 1, 28), 5u);
  EXPECT_EQ(e.U32(0, 2, 28), 2u) << "not taken by a worker";
  EXPECT_EQ(rt->_RemoteProcessing(0), 0u);
  EXPECT_EQ(rt->mRemoteDone, 1);
  // The exchange is declared after rt and so destroyed before it; rt must not be left with
  // pointers into it.
  rt->mJobBlocks = rt->mRemoteJobs = nullptr;
  rt->mRemoteDone = rt->mRemoteSubmitted = 0;
}

TEST(JobExchange, TheHtmlLogIsClosedOnce)
{
  Folder f;
  const std::string path = (f.path / "log.html").string();
  TLogStream log;
  ASSERT_EQ(log.OpenFile(path.c_str(), true), 0);
  uint32_t state = 3;
  // The first close writes the footer and takes state from 3 to 1. The second finds the file gone
  // and must add nothing, which the comparison of the whole file confirms.
  KmLogFileClose(log, true, state);
  KmLogFileClose(log, true, state);
  EXPECT_EQ(state, 1u);
  EXPECT_EQ(log.mFile, nullptr);
  std::FILE* in = std::fopen(path.c_str(), "r");
  ASSERT_NE(in, nullptr);
  char buf[128] = {};
  const size_t n = std::fread(buf, 1, sizeof buf - 1, in);
  std::fclose(in);
  EXPECT_EQ(std::string(buf, n), "</a></body></html>\n");
}

TEST(JobExchange, ShareNamesFormTheNetworkPath)
{
  Ex ex{0};
  EXPECT_EQ(ex.mFolder, "data\\ipc\\");
  char host[260] = {};
  // One byte less than the buffer is offered, so the name stays terminated even if it is cut
  // short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  ex.InitFolder("S");
  EXPECT_EQ(ex.mFolder, std::string("\\\\") + host + "\\S\\data\\ipc\\");
}

} // namespace
