#include "TSizedAllocator.h"

#include "KmLogSink.h"
#include "TLogStream.h"
#include "TmpStr.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <string>
#include <thread>

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

// Process-logger lines name this file and the qualified operation.
#define KM_SIZED_LOG(level, func, ...)                                                                                \
  KmLog("Sources/km_t/TSizedAllocator", __LINE__, func, KmLogLevel::level, __VA_ARGS__)

namespace {

std::atomic<uint64_t> gPagesAllocated{0};
std::atomic<uint64_t> gPagesDeallocated{0};

inline const char* Grouped(uint64_t v) { return TmpStrUInt64(v, 0, '0', ','); }

// Sizes 8, 10, 12, 14, 16, 20, 24, 28, 32, 40, ...: four per doubling.
template <typename TFn>
void ForEachTestSize(uint64_t maxSize, TFn&& fn)
{
  for (uint64_t s = 8; s <= maxSize; s += (uint64_t(1) << std::bit_width(s) >> 1) / 4) fn(s);
}

} // namespace

// ---------------------------------------------------------------------------
// TSizedElmMan::PageList


void TSizedElmMan::PageList::push_back(const PageRef& ref)
{
  if (mSize == mCapacity) {
    const size_t capacity = mCapacity ? mCapacity * 2 : 16;
    std::unique_ptr<PageRef[]> grown(new PageRef[capacity]);
    for (size_t i = 0; i < mSize; ++i) grown[i] = (*this)[i];
    mArrays.reserve(mArrays.size() + 1);
    mData.store(grown.get(), std::memory_order_release);
    mArrays.push_back(std::move(grown));
    mCapacity = capacity;
  }
  mData.load(std::memory_order_relaxed)[mSize] = ref;
  ++mSize;
}

void TSizedElmMan::PageList::clear()
{
  mData.store(nullptr, std::memory_order_relaxed);
  mArrays.clear();
  mSize = mCapacity = 0;
}

// ---------------------------------------------------------------------------
// TSizedElmMan

namespace {

void Pause(int spin)
{
#if defined(__x86_64__) || defined(__i386__)
  if (spin < 64) {
    __builtin_ia32_pause();
    return;
  }
#endif
  std::this_thread::yield();
}

// Whether the process can make every one of its running threads pass a full
// memory barrier: registered once, the first time a lock could lean.
bool HaveProcessBarrier()
{
  static const bool registered =
    syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
  return registered;
}

void ProcessBarrier()
{
  // The expedited form needs the registration, which a forked child may not
  // carry over; the global one needs none.
  if (syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
    syscall(__NR_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
}

} // namespace

TSizedElmMan::Mutex::Slot* TSizedElmMan::Mutex::ThisThreadSlot()
{
  if (tSlot) return tSlot;
  // The slots ever made, and those of threads that ended: a small spin lock
  // (no constructor or destructor to order against other statics).
  struct Registry
  {
    std::atomic_flag busy = ATOMIC_FLAG_INIT;
    Slot* free = nullptr;
  };
  static Registry registry;
  static thread_local bool closed = false; // the thread is ending: it takes no slot again
  struct Holder
  {
    ~Holder()
    {
      Slot* slot = tSlot;
      closed = true;
      if (!slot) return;
      tSlot = nullptr;
      while (registry.busy.test_and_set(std::memory_order_acquire)) Pause(64);
      slot->nextFree = registry.free;
      registry.free = slot;
      registry.busy.clear(std::memory_order_release);
    }
  };
  if (closed || !HaveProcessBarrier()) return nullptr;
  static thread_local Holder holder; // gives the slot back when the thread ends
  (void)holder;
  while (registry.busy.test_and_set(std::memory_order_acquire)) Pause(64);
  Slot* slot = registry.free;
  if (slot) registry.free = slot->nextFree;
  registry.busy.clear(std::memory_order_release);
  if (!slot) slot = new Slot(); // kept for the process's lifetime, like the registry
  slot->nextFree = nullptr;
  tSlot = slot;
  return slot;
}

void TSizedElmMan::Mutex::LockSlow()
{
  for (int spin = 0; mLocked.exchange(true, std::memory_order_acquire); ++spin)
    while (mLocked.load(std::memory_order_relaxed)) Pause(spin++);
  AfterLocked();
}

bool TSizedElmMan::Mutex::try_lock()
{
  if (TryLean()) return true;
  if (mLocked.exchange(true, std::memory_order_acquire)) return false;
  AfterLocked();
  return true;
}

void TSizedElmMan::Mutex::AfterLocked()
{
  if (Slot* leaning = mLean.load(std::memory_order_relaxed)) {
    mLean.store(nullptr, std::memory_order_relaxed);
    // Our own lean (taken the plain way from inside another lock): nobody else can be
    // inside by it. Another thread's may have entered before the barrier; it is out
    // within a few instructions.
    if (leaning != tSlot) {
      ProcessBarrier();
      for (int spin = 0; leaning->inside.load(std::memory_order_acquire) == this; ++spin) Pause(spin);
    }
    if (mLeanAfter < kMostLeanAfter) mLeanAfter *= 2;
    mRunSlot = nullptr;
    mRun = 0;
  }
  Slot* self = ThisThreadSlot();
  if (!self) {
    mRunSlot = nullptr;
    mRun = 0;
  } else if (mRunSlot != self) {
    mRunSlot = self;
    mRun = 1;
  } else if (++mRun >= mLeanAfter) {
    mLean.store(self, std::memory_order_relaxed);
    mRunSlot = nullptr;
    mRun = 0;
  }
}

void TSizedElmMan::SetGeometry(int32_t size, int32_t perPage)
{
  elemSize = size;
  elemsPerPage = perPage;
  // floor(n * M / 2^64) with M = ceil(2^64 / d) is n / d for all 32-bit n
  // and d > 1; d = 1 takes the index as the page.
  mPerPageRecip = perPage > 1 ? UINT64_MAX / static_cast<uint64_t>(perPage) + 1 : 0;
}

int32_t TSizedElmMan::AddElm()
{
  const int32_t i = numCreated;
  if (static_cast<size_t>(i / elemsPerPage) + 1 > mPages.size()) {
    uint8_t* page = nullptr;
    const int64_t entry = owner->mPageAllocator.AllocPage(page);
    if (entry < 0) {
      KM_SIZED_LOG(Error, "TSizedElmMan::AddElm", "TSizedElmMan::AddElm: cannot allocate a page of {} bytes for {} byte elements",
                   owner->mPageAllocator.pageSize, elemSize);
      return -1;
    }
    mPages.push_back({entry, page});
  }
  numCreated += 1;
  std::memcpy(GetElm(i), &freeHead, sizeof(int32_t));
  freeHead = i;
  freeCount += 1;
  return i;
}

void TSizedElmMan::FreeAllPages()
{
  for (size_t k = mPages.size(); k-- > 0;) {
    if (mPages[k].pageIndex >= 0) owner->mPageAllocator.FreePage(mPages[k].pageIndex);
    mPages[k] = {-1, nullptr};
  }
  mPages.clear();
  numCreated = 0;
  freeCount = 0;
  freeHead = -1;
}

// ---------------------------------------------------------------------------
// TSizedAllocator::PageAllocator

TSizedAllocator::PageAllocator::PageRec& TSizedAllocator::PageAllocator::PageRec::operator=(PageRec&& other) noexcept
{
  if (this != &other) {
    Free();
    mPage = other.mPage;
    other.mPage = nullptr;
  }
  return *this;
}

void TSizedAllocator::PageAllocator::PageRec::Free()
{
  if (!mPage) return;
  std::free(mPage);
  mPage = nullptr;
  gPagesDeallocated.fetch_add(1, std::memory_order_relaxed);
}

void TSizedAllocator::PageAllocator::SetPageSize(uint64_t size)
{
  std::lock_guard<std::mutex> lock(mPagesMutex);
  if (pageSize != 0 && !pages.empty()) {
    if (size != pageSize)
      KM_SIZED_LOG(Error, "TSizedAllocator::PageAllocator::SetPageSize",
                   "TSizedAllocator::PageAllocator::Set: cannot re-set page size; page size is {} bytes, it cannot be "
                   "set to {} bytes",
                   pageSize, size);
    else
      KM_SIZED_LOG(Warn, "TSizedAllocator::PageAllocator::SetPageSize",
                   "TSizedAllocator::PageAllocator::Set: page size already set to {} bytes", pageSize);
    return;
  }
  pageSize = size;
}

uint64_t TSizedAllocator::PageAllocator::GetNumPages() const
{
  std::lock_guard<std::mutex> lock(mPagesMutex);
  uint64_t n = 0;
  for (const PageRec& rec : pages) n += rec.Page() ? 1 : 0;
  return n;
}

size_t TSizedAllocator::PageAllocator::GetNumEntries() const
{
  std::lock_guard<std::mutex> lock(mPagesMutex);
  return pages.size();
}

int64_t TSizedAllocator::PageAllocator::AllocPage(uint8_t*& page)
{
  std::lock_guard<std::mutex> lock(mPagesMutex);
  page = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(pageSize)));
  if (!page) return -1;
  pages.emplace_back(page);
  gPagesAllocated.fetch_add(1, std::memory_order_relaxed);
  return static_cast<int64_t>(pages.size()) - 1;
}

void TSizedAllocator::PageAllocator::FreePage(int64_t index)
{
  std::lock_guard<std::mutex> lock(mPagesMutex);
  if (index < 0 || static_cast<size_t>(index) >= pages.size()) return;
  pages[static_cast<size_t>(index)].Free();
  if (static_cast<size_t>(index) + 1 == pages.size())
    while (!pages.empty() && !pages.back().Page()) pages.pop_back();
}

void TSizedAllocator::PageAllocator::FreeAll()
{
  std::lock_guard<std::mutex> lock(mPagesMutex);
  for (PageRec& rec : pages) rec.Free();
  pages.clear();
  pageSize = 0;
}

uint64_t TSizedAllocator::PageAllocator::GetPagesAllocated() { return gPagesAllocated.load(); }

uint64_t TSizedAllocator::PageAllocator::GetPagesDeallocated() { return gPagesDeallocated.load(); }

TSizedAllocator::PageAllocator::~PageAllocator()
{
  FreeAll();
  const uint64_t allocated = gPagesAllocated.load();
  const uint64_t deallocated = gPagesDeallocated.load();
  if (allocated == deallocated) {
    KM_SIZED_LOG(Info, "TSizedAllocator::PageAllocator::~PageAllocator",
                 "TSizedAllocator::PageAllocator::~PageAllocator: {} pages were allocated and {} pages were deallocated "
                 "- this is okay as long as this was the last page allocator used and destroyed",
                 allocated, deallocated);
    gLog.SetAttr(KM_ATTR_GREEN);
    gLog << "TSizedAllocator::PageAllocator::~PageAllocator: All pages were allocated and deallocated - this is okay "
            "as long as this was the last (or the only) page allocator used and destroyed\n";
  } else {
    KM_SIZED_LOG(Warn, "TSizedAllocator::PageAllocator::~PageAllocator",
                 "TSizedAllocator::PageAllocator::~PageAllocator: {} pages were allocated but only {} pages were "
                 "deallocated - this should be an error if only one PageAllocator was used",
                 allocated, deallocated);
    gLog.SetAttr(KM_ATTR_YELLOW);
    gLog << "TSizedAllocator::PageAllocator::~PageAllocator: Some pages were not deallocated (yet) - this should be an "
            "error if only one PageAllocator was used\n";
  }
  gLog.SetAttr(KM_ATTR_GREY);
}

// ---------------------------------------------------------------------------
// TSizedAllocator

TSizedAllocator::TSizedAllocator(uint64_t pageSize) { mPageAllocator.SetPageSize(pageSize); }

TSizedAllocator::~TSizedAllocator()
{
  DebugTestSizedElmManHashFunc(mPageAllocator.pageSize, 2, 47, 53);
  DebugTestUsedSizedElmManHashFunc();
  for (int32_t slot = kSlots - 1; slot >= 0; --slot) {
    TSizedElmMan& man = mSizedElmManHT[slot];
    if (man.elemSize == 0) continue;
    std::lock_guard<TSizedElmMan::Mutex> lock(man.mutex);
    man.FreeAllPages();
  }
  const uint64_t total = mPageAllocator.GetNumEntries();
  const uint64_t left = mPageAllocator.GetNumPages();
  const uint64_t pageSize = mPageAllocator.pageSize;
  if (left > 0) {
    KM_SIZED_LOG(Error, "TSizedAllocator::~TSizedAllocator",
                 "TSizedAllocator::~TSizedAllocator: {} pages ({} bytes total) out of {} total in mPageAllocator were "
                 "left allocated - some SizedElmMan wasn't used or cleaned up properly?",
                 left, left * pageSize, total);
    gLog.SetAttr(KM_ATTR_RED);
    gLog << "Error: TSizedAllocator::~TSizedAllocator: " << Grouped(left) << " pages (" << Grouped(left * pageSize)
         << " bytes total) out of " << Grouped(total)
         << " total in mPageAllocator were left allocated - some SizedElmMan wasn't used or cleaned up properly?\n";
    gLog.SetAttr(KM_ATTR_GREY);
  } else {
    KM_SIZED_LOG(Info, "TSizedAllocator::~TSizedAllocator",
                 "TSizedAllocator::~TSizedAllocator: All {} pages (and maybe more at some point during execution) in "
                 "mPageAllocator with total size of {} bytes were freed correctly",
                 total, total * pageSize);
    gLog << "TSizedAllocator::~TSizedAllocator: All " << Grouped(total)
         << " pages (and maybe more at some point during execution) in mPageAllocator with total size of "
         << Grouped(total * pageSize) << " bytes were freed correctly\n";
  }
  mPageAllocator.FreeAll();
}

int32_t TSizedAllocator::HashSlot(int32_t s, int32_t primeA, int32_t primeB)
{
  // Signed shifts, wrap-around arithmetic; the low byte is the slot, so a
  // negative or overflowing sum still lands inside the table.
  const uint32_t hi = static_cast<uint32_t>((s >> 16) + (s >> 4));
  const uint32_t lo = static_cast<uint32_t>(s >> 8) + static_cast<uint32_t>(s);
  return static_cast<int32_t>((hi * static_cast<uint32_t>(primeB) + lo * static_cast<uint32_t>(primeA)) & 0xFFu);
}

int32_t TSizedAllocator::GetSizedElmManIndex(int32_t size, bool create)
{
  std::lock_guard<std::mutex> lock(htMutex);
  const int32_t home = HashSlot(size);
  if (mSizedElmManHT[home].elemSize == size) return size > 0 ? home : -1;
  int32_t slot = home;
  if (mSizedElmManHT[home].elemSize != 0) {
    while (true) {
      slot = (slot + 1) % kSlots;
      if (slot == home) {
        if (create)
          KM_SIZED_LOG(Error, "TSizedAllocator::GetSizedElmManIndex",
                       "TSizedAllocator::GetOrInitSizedElmMan: cannot initialize new SizedElmMan for block size of {} "
                       "bytes - all slots in TSizedAllocator taken",
                       size);
        return -1;
      }
      if (mSizedElmManHT[slot].elemSize == size) return size < 1 ? -1 : slot;
      if (mSizedElmManHT[slot].elemSize == 0) break;
    }
  }
  if (!create || size < 1) return -1;
  // The free list keeps a 4-byte index in each free element, and a page must
  // hold at least one element.
  const uint64_t pageSize = mPageAllocator.pageSize;
  if (size < 4 || static_cast<uint64_t>(size) > pageSize) {
    KM_SIZED_LOG(Error, "TSizedAllocator::GetSizedElmManIndex",
                 "TSizedAllocator::GetOrInitSizedElmMan: cannot initialize new SizedElmMan for block size of {} bytes - "
                 "element sizes must lie within 4 and {} bytes",
                 size, pageSize);
    return -1;
  }
  TSizedElmMan& man = mSizedElmManHT[slot];
  std::lock_guard<TSizedElmMan::Mutex> manLock(man.mutex);
  man.owner = this;
  man.numCreated = 0;
  const uint64_t perPage = pageSize / static_cast<uint64_t>(size);
  man.SetGeometry(size, perPage > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(perPage));
  man.freeCount = 0;
  man.freeHead = -1;
  return slot;
}

TSizedElmMan* TSizedAllocator::GetSizedElmMan(int32_t size, bool create)
{
  const int32_t slot = GetSizedElmManIndex(size, create);
  return slot < 0 ? nullptr : &mSizedElmManHT[slot];
}

uint32_t TSizedAllocator::DebugTestSizedElmManHashFunc(uint64_t maxSize, uint32_t verbosity, int32_t primeA,
                                                       int32_t primeB)
{
  uint64_t used[kSlots / 64] = {};
  uint32_t sizes = 0, collisions = 0;
  std::string text;
  const char* header = "TSizedAllocator::DebugTestSizedElmManHashFunc: Size->hash[status]: ";
  if (verbosity >= 1) {
    gLog << header;
    text = header;
  }
  ForEachTestSize(maxSize, [&](uint64_t s) {
    const int32_t slot = HashSlot(static_cast<int32_t>(s), primeA, primeB);
    const bool collision = (used[slot / 64] >> (slot % 64)) & 1u;
    used[slot / 64] |= uint64_t(1) << (slot % 64);
    ++sizes;
    collisions += collision ? 1 : 0;
    if (verbosity >= 2) {
      const char* sizeText = TmpStrUInt64(s, 0, '0', 0);
      const char* slotText = TmpStrInt(slot, 0, '0', 0);
      gLog << sizeText << "->" << slotText;
      text.append(sizeText).append("->").append(slotText);
      if (collision) {
        gLog.SetAttr(KM_ATTR_YELLOW);
        gLog << "[COLLISION] ";
        gLog.SetAttr(KM_ATTR_GREY);
        text.append("[COLLISION] ");
      } else {
        gLog << "[ok] ";
        text.append("[ok] ");
      }
    }
  });
  if (verbosity >= 1) {
    if (collisions > 0) gLog.SetAttr(KM_ATTR_GREEN);
    gLog << " .. found " << collisions << " collisions among " << sizes << " sizes within " << kSlots
         << " HT slots with primes " << primeA << " and " << primeB << "\n";
    gLog.SetAttr(KM_ATTR_GREY);
    KM_SIZED_LOG(Info, "TSizedAllocator::DebugTestSizedElmManHashFunc",
                 "{} .. found {} collisions among {} sizes within {} HT slots with primes {} and {}", text, collisions,
                 sizes, kSlots, primeA, primeB);
  }
  return collisions;
}

uint32_t TSizedAllocator::DebugTestUsedSizedElmManHashFunc()
{
  std::lock_guard<std::mutex> lock(htMutex);
  uint32_t used = 0, collisions = 0;
  for (int32_t slot = 0; slot < kSlots; ++slot) {
    const int32_t size = mSizedElmManHT[slot].elemSize;
    if (size == 0) continue;
    ++used;
    if (HashSlot(size) != slot) ++collisions;
  }
  KM_SIZED_LOG(Info, "TSizedAllocator::DebugTestUsedSizedElmManHashFunc",
               "TSizedAllocator::mSizedElmManHT had {} collisions with {} sized elm managers within the {} HT slots",
               collisions, used, kSlots);
  gLog << "TSizedAllocator::mSizedElmManHT had " << collisions << " collisions with " << used
       << " sized elm managers within the " << kSlots << " HT slots\n";
  return collisions;
}

void TSizedAllocator::DebugFindSizedElmManHashFuncPrimes()
{
  gLog << "TSizedAllocator::DebugFindSizedElmManHashFuncPrimes(): ";
  int32_t primes[158];
  int32_t count = 0;
  for (int32_t p = 31; p <= 997; ++p) {
    bool prime = true;
    for (int32_t d = 2; d * d <= p && prime; ++d) prime = p % d != 0;
    if (prime) primes[count++] = p;
  }
  uint32_t best = 1000000;
  int32_t bestA = 0, bestB = 0;
  for (int32_t d = 1; d <= 156; ++d)
    for (int32_t j = 0; j < count; ++j) {
      const int32_t A = primes[j], B = primes[(j + d) % count];
      const uint32_t c = DebugTestSizedElmManHashFunc(mPageAllocator.pageSize, 0, A, B);
      if (c < best) {
        best = c;
        bestA = A;
        bestB = B;
      }
      if (c == 0) break;
    }
  gLog.SetAttr(KM_ATTR_GREEN);
  gLog << "Least collisions (" << best << ") were found with primes " << bestA << " and " << bestB << "\n";
  gLog.SetAttr(KM_ATTR_GREY);
}
