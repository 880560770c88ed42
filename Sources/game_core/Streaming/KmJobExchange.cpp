// The project's side of the worker job exchange: job blocks are files under
// the IPC folder mapped shared, each guarded by a robust process-shared mutex
// kept in a file beside it. Slot words other processes read or write go
// through atomic_ref with release/acquire order.
#include "KmProjCore.h"

#include "Core/Log/Log.h"
#include "km_t/TLogStream.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// What a mutex handle points at.
struct SharedMutex
{
  int fd = -1;
  pthread_mutex_t* m = nullptr;
};

// The mapping is shared, so stores reach every process that maps the file. MAP_FAILED is not null,
// so it is turned into null here and callers need only one test.
void* MapFile(int fd, size_t bytes)
{
  void* v = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return v == MAP_FAILED ? nullptr : v;
}

// O_NOFOLLOW makes the open fail when the last path component is a symbolic link, and O_CLOEXEC
// keeps the descriptor out of programs started by exec. The 0600 mode matters only when O_CREAT
// makes the file.
int OpenPrivate(const std::string& path, bool create)
{
  return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0), 0600);
}

// The address must be aligned for T, as atomic_ref requires; the offsets used below are multiples
// of the word size for that reason.
template <typename T> T LoadAcquire(uint8_t* p)
{
  return std::atomic_ref<T>(*reinterpret_cast<T*>(p)).load(std::memory_order_acquire);
}
template <typename T> void StoreRelease(uint8_t* p, T v)
{
  std::atomic_ref<T>(*reinterpret_cast<T*>(p)).store(v, std::memory_order_release);
}

// Steady clock time, fit for measuring intervals but not a calendar time.
uint64_t NowUs()
{
  return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

} // namespace

// ---- mutex table

int32_t KmMutexTableOpen(KmMutexTable& table, const char* path, bool create)
{
  if (!path) return -1;
  const int fd = OpenPrivate(path, create);
  if (fd < 0) return -1;
  struct stat st{};
  // Only an empty file counts as fresh. A file that already has content keeps its mutex as it is,
  // because initialising one that another process holds would break the lock.
  const bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
  if (fresh && ::ftruncate(fd, sizeof(pthread_mutex_t)) != 0) {
    ::close(fd);
    return -1;
  }
  auto* m = static_cast<pthread_mutex_t*>(MapFile(fd, sizeof(pthread_mutex_t)));
  if (!m) {
    ::close(fd);
    return -1;
  }
  if (fresh) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    // Robust makes a dead owner show up as EOWNERDEAD in KmMutexWait, where a plain mutex would
    // leave waiters blocked.
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
  }
  auto* entries = new KmMutexTable::Entry[size_t(table.mCount) + 1];
  for (int32_t i = 0; i < table.mCount; ++i) entries[i] = table.mEntries[i];
  std::strncpy(entries[table.mCount].descriptor, path, sizeof entries[0].descriptor - 1);
  entries[table.mCount].handle = new SharedMutex{fd, m};
  // Only the old array goes; the SharedMutex objects live on through the pointers copied into the
  // new one.
  delete[] table.mEntries;
  table.mEntries = entries;
  return table.mCount++;
}

namespace {
SharedMutex* Handle(KmMutexTable& table, int32_t index)
{
  if (index < 0 || index >= table.mCount || !table.mEntries) return nullptr;
  return static_cast<SharedMutex*>(table.mEntries[index].handle);
}
} // namespace

// Returns 0 or 0x80 when the caller now holds the mutex and must release it, 0x102 when it was
// busy or the time ran out, and 0xFFFFFFFF on a bad index or another error. A zero timeout tries
// once without waiting.
uint32_t KmMutexWait(KmMutexTable& table, int32_t index, uint32_t timeoutMs)
{
  SharedMutex* h = Handle(table, index);
  if (!h || !h->m) return 0xFFFFFFFFu;
  int r;
  if (timeoutMs == 0) {
    r = pthread_mutex_trylock(h->m);
  } else {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += time_t(timeoutMs / 1000);
    t.tv_nsec += long(timeoutMs % 1000) * 1000000L;
    // The deadline is absolute and its nanoseconds must stay below one second. With 1500 ms added
    // at 0.7 s, the sum is 1 s and 1200000000 ns, which carries to 2 s and 200000000 ns.
    if (t.tv_nsec >= 1000000000L) t.tv_sec += 1, t.tv_nsec -= 1000000000L;
    r = pthread_mutex_clocklock(h->m, CLOCK_MONOTONIC, &t);
  }
  if (r == 0) return 0;
  if (r == EOWNERDEAD) {
    // The owner died holding it: the lock is ours, and usable again.
    pthread_mutex_consistent(h->m);
    return 0x80;
  }
  if (r == ETIMEDOUT || r == EBUSY) return 0x102;
  return 0xFFFFFFFFu;
}

int32_t KmMutexRelease(KmMutexTable& table, int32_t index)
{
  SharedMutex* h = Handle(table, index);
  if (!h || !h->m) return -1;
  return pthread_mutex_unlock(h->m) == 0 ? 0 : -1;
}

// Must run after ReleaseBlocks, which still locks through this table. The mutexes are unmapped but
// not destroyed, since other processes may still use the ones in the files.
void KmCloseMutexTable(KmMutexTable& table)
{
  TLogBlock block(gLog, 1, "Cleaning up Mutexes..");
  for (int32_t i = 0; i < table.mCount && table.mEntries; ++i) {
    auto* h = static_cast<SharedMutex*>(table.mEntries[i].handle);
    if (!h) continue;
    if (h->m) ::munmap(h->m, sizeof(pthread_mutex_t));
    if (h->fd >= 0) ::close(h->fd);
    delete h;
    table.mEntries[i].handle = nullptr;
  }
  delete[] table.mEntries;
  table.mEntries = nullptr;
  table.mCount = 0;
  gLog << "done.\n";
}

void KmLogFileClose(TLogStream& log, bool logFileFlag, uint32_t& htmlState)
{
  if (!logFileFlag) return;
  if ((htmlState & 2u) && log.mFile) {
    std::fputs("</a></body></html>\n", log.mFile);
    // Clearing the bit keeps the closing tags from being written a second time.
    htmlState &= ~2u;
  }
  log.CloseFile();
}

// ---- blocks

void KmProjIPCSharedMem::InitFolder(const char* share)
{
  // The relative folder stays in force when there is no share or the host name cannot be read.
  // Host "box" and share "pub" give \\box\pub\data\ipc\.
  mFolder = "data\\ipc\\";
  if (!share) return;
  char host[260] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return;
  mFolder = std::string("\\\\") + host + "\\" + share + "\\data\\ipc\\";
}

// The count comes from shared memory, so it is cut to what the mapping can hold: a stored 100 in a
// view with room for 16 slots yields 16. Slot relies on this for its bounds.
int32_t KmProjIPCSharedMem::SlotCount(const TMappedFile& file)
{
  if (!file.mView || file.mViewSize < kSlotsOffset) return 0;
  int32_t n = std::atomic_ref<int32_t>(*reinterpret_cast<int32_t*>(static_cast<uint8_t*>(file.mView) + 8))
                  .load(std::memory_order_acquire);
  if (n < 0) return 0;
  const size_t fit = (file.mViewSize - kSlotsOffset) / kSlotBytes;
  return size_t(n) > fit ? int32_t(fit) : n;
}

uint8_t* KmProjIPCSharedMem::Slot(const TMappedFile& file, int32_t i)
{
  if (i < 0 || i >= SlotCount(file)) return nullptr;
  return static_cast<uint8_t*>(file.mView) + kSlotsOffset + kSlotBytes * size_t(i);
}

uint8_t* KmProjIPCSharedMem::SlotJob(const TMappedFile& file, int32_t i)
{
  uint8_t* s = Slot(file, i);
  if (!s) return nullptr;
  const uint64_t off = LoadAcquire<uint64_t>(s + 56);
  // The offset is compared with the view size before the subtraction, which would otherwise wrap
  // around as unsigned.
  if (off % 8 != 0 || off > file.mViewSize || file.mViewSize - off < kJobDataBytes) return nullptr;
  return static_cast<uint8_t*>(file.mView) + off + 8;
}

int32_t KmProjIPCSharedMem::FindFreeJobSlot(const TMappedFile& file, int64_t minKey)
{
  if (!file.mView || file.mViewSize < 8) return -1;
  TJobTable t;
  // The job table starts 8 bytes into the view, so its first word is the slot count.
  t.mBase = static_cast<uint8_t*>(file.mView) + 8;
  t.mSize = file.mViewSize - 8;
  return t.FindSlot(minKey);
}

// The caller holds the block's mutex, because the sequence number is read and written back in two
// steps. With 7 in the header, the slot gets 7 and the header becomes 8.
void KmProjIPCSharedMem::PostTerm(TMappedFile& file, int32_t i)
{
  uint8_t* s = Slot(file, i);
  if (!s) return;
  uint8_t* v = static_cast<uint8_t*>(file.mView);
  StoreRelease<uint32_t>(s + 28, 1);
  StoreRelease<uint64_t>(s + 32, NowUs());
  StoreRelease<float>(s + 40, 1.0f);
  for (int k = 0; k < 3; ++k) StoreRelease<uint32_t>(s + 44 + 4 * k, 0);
  const uint64_t seq = LoadAcquire<uint64_t>(v + 16);
  StoreRelease<uint64_t>(s, seq);
  StoreRelease<uint64_t>(v + 16, seq + 1);
  StoreRelease<uint32_t>(s + 12, 1);
  StoreRelease<uint32_t>(s + 24, 0);
  // Stored last: a reader that acquires this 2 also sees every field written above.
  StoreRelease<uint32_t>(s + 28, 2);
}

int32_t KmProjIPCSharedMem::OpenBlock(const char* name, int32_t slots, bool create, KmMutexTable& table)
{
  if (!name || mBlockCount >= kMaxBlocks || slots < 1 || slots > 4096) return -1;
  const std::string path = mLocalFolder + name;
  const int fd = OpenPrivate(path, create);
  if (fd < 0) return -1;
  // The 8 spare bytes cover rounding the start of the job data up to a multiple of 8, which adds
  // at most 7.
  const size_t bytes = kSlotsOffset + kSlotBytes * size_t(slots) + kJobDataBytes * size_t(slots) + 8;
  struct stat st{};
  const bool fresh = ::fstat(fd, &st) == 0 && st.st_size == 0;
  if (fresh && ::ftruncate(fd, off_t(bytes)) != 0) {
    ::close(fd);
    return -1;
  }
  const size_t size = fresh ? bytes : size_t(st.st_size);
  void* view = size ? MapFile(fd, size) : nullptr;
  if (!view) {
    ::close(fd);
    return -1;
  }
  const int32_t mutex = KmMutexTableOpen(table, (path + ".mtx").c_str(), create);
  if (mutex < 0) {
    ::munmap(view, size);
    ::close(fd);
    return -1;
  }
  Block& b = mBlocks[mBlockCount];
  b.file.mMapping = fd;
  b.file.mView = view;
  b.file.mViewSize = size;
  b.mutexIndex = uint32_t(mutex);
  // One table pointer serves all blocks, so each block must be opened with the same table, and
  // that table must outlive ReleaseBlocks.
  mMutexes = &table;
  mFlags |= kFlagTerm; // workers may have joined: they get a term command at release
  if (fresh) {
    auto* v = static_cast<uint8_t*>(view);
    const size_t data0 = (kSlotsOffset + kSlotBytes * size_t(slots) + 7) & ~size_t(7);
    for (int32_t i = 0; i < slots; ++i) {
      uint8_t* s = v + kSlotsOffset + kSlotBytes * size_t(i);
      StoreRelease<uint64_t>(s + 56, uint64_t(data0 + kJobDataBytes * size_t(i)));
      StoreRelease<int64_t>(s + 64, int64_t(i));
    }
    // The count goes in after the slot offsets, so whoever acquires it finds them filled in.
    StoreRelease<int32_t>(v + 8, slots);
  }
  return mBlockCount++;
}

void KmProjIPCSharedMem::ReleaseBlocks(int32_t budgetMs, int32_t pauseMs)
{
  TLogBlock block(gLog, 1, "KmProjIPCSharedMem::ReleaseBlocks");
  int32_t sent = 0, failed = 0;
  // All blocks share this one budget. Once it is spent, the remaining blocks are counted as failed
  // without a try, but are still closed.
  int64_t budget = budgetMs;
  const int32_t count = mBlockCount < 0 ? 0 : mBlockCount > kMaxBlocks ? kMaxBlocks : mBlockCount;
  for (int32_t i = 0; i < count; ++i) {
    Block& b = mBlocks[i];
    if (!b.file.mView) {
      if (b.file.mMapping >= 0) b.file.Close();
      continue;
    }
    if (mFlags & kFlagTerm) {
      // One term command per block, written under the block's mutex.
      bool posted = false;
      // With 25 ms, instant locks and no free slot, tries happen at 25, 15 and 5 before the budget
      // drops to -5. Requiring at least 1 also keeps the timeout from becoming zero.
      while (budget >= 1 && !posted) {
        const auto t0 = std::chrono::steady_clock::now();
        const uint32_t w = mMutexes ? KmMutexWait(*mMutexes, int32_t(b.mutexIndex), uint32_t(budget)) : 0xFFFFFFFFu;
        budget -= std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
        // Leaving here also protects the release below, as a null mMutexes gives 0xFFFFFFFF.
        if (w != 0 && w != 0x80) break;
        const int32_t slot = FindFreeJobSlot(b.file, 0);
        if (slot >= 0) {
          PostTerm(b.file, slot);
          posted = true;
        }
        // Released before the sleep, so that others can take the mutex and free a slot in the
        // meantime.
        KmMutexRelease(*mMutexes, int32_t(b.mutexIndex));
        if (posted) break;
        const std::string text =
            "Waiting " + std::to_string(budget) + "ms for workers to finish block " + std::to_string(i) + " jobs..";
        // The backspaces move the cursor back, so the next message overwrites this one.
        gLog << text.c_str() << std::string(text.size(), '\b').c_str();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        budget -= 10;
      }
      if (posted)
        ++sent;
      else
        ++failed;
    }
    gLog << "Releasing block " << i << " ..                                                ";
    if (b.file.Close() != 0) KE_LOG_ERROR("KmProjIPCSharedMem::ReleaseBlocks: cannot release block ({})", i);
    gLog << "done.\n";
  }
  mBlockCount = 0;
  if (sent || failed) gLog << "Sent " << sent << " 'term' commands, " << failed << " failed.\n";
  // Workers need the pause to read their term commands.
  if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
}
