// TSizedAllocator: fixed-size elements of many sizes cut from large pages.
// One page allocator supplies pages of one size from the heap; a hash table of
// 256 element managers (TSizedElmMan), keyed by element size, cuts pages into
// elements addressed by 32-bit index and keeps freed ones on an index-linked
// free list. Pages go back only when a manager is cleared. The legacy geometry
// coder owns the program's one allocator (1 MiB pages); its destructor reports
// to gLog and the process logger whether every page came back.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <sys/single_threaded.h>

class TSizedAllocator;

class TSizedElmMan
{
public:
  struct PageRef
  {
    int64_t pageIndex; // index into the page allocator's pages
    uint8_t* page;
  };

  // The manager's pages in order: entry k holds elements k * elemsPerPage
  // onward. One flat array, so GetElm finds a page with one load; when it
  // grows, the old array is kept (not freed) until the list is cleared, so
  // GetElm can read it without the manager's lock while another thread adds
  // pages.
  class PageList
  {
  public:
    PageList() = default;
    PageList(const PageList&) = delete;
    PageList& operator=(const PageList&) = delete;
    size_t size() const { return mSize; }
    bool empty() const { return mSize == 0; }
    PageRef& operator[](size_t i) { return mData.load(std::memory_order_acquire)[i]; }
    const PageRef& operator[](size_t i) const { return mData.load(std::memory_order_acquire)[i]; }
    void push_back(const PageRef& ref);
    void clear();

  private:
    std::atomic<PageRef*> mData{nullptr};
    size_t mSize = 0;
    size_t mCapacity = 0;
    std::vector<std::unique_ptr<PageRef[]>> mArrays; // the current one last
  };

  // The manager's lock. An allocation or release holds it for a handful of
  // instructions, so waiters spin briefly and then yield.
  //
  // A manager is mostly used by one thread for long stretches, and an atomic
  // exchange per lock (which also waits for the thread's pending stores) would
  // cost more than the allocation itself. So once one thread has taken the lock
  // many times in a row, the lock leans towards it: that thread then enters and
  // leaves with plain loads and stores on its own slot. Any other thread takes
  // the lean back before it enters, with a barrier that every running thread of
  // the process passes through (a system call), and so the lean is given again
  // only after ever longer runs. Where the system has no such barrier the lock
  // never leans and costs one exchange. While the process has a single thread
  // (the C library's flag, cleared before a second thread starts) nothing can
  // contend and taking the lock is a plain store.
  class Mutex
  {
  public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock()
    {
      if (__libc_single_threaded && !mLocked.load(std::memory_order_relaxed)) {
        mLocked.store(true, std::memory_order_relaxed);
        return;
      }
      if (!TryLean()) LockSlow();
    }
    bool try_lock();
    void unlock()
    {
      if (mHeldByLean) {
        mHeldByLean = false;
        tSlot->inside.store(nullptr, std::memory_order_release);
        return;
      }
      mLocked.store(false, std::memory_order_release);
    }

  private:
    // A thread's mark of the leaning lock it is inside. Written only by its
    // thread; read by a thread taking the lean back. Slots are never freed (a
    // thread that ends hands its slot to the next one that needs one).
    struct alignas(64) Slot
    {
      std::atomic<const Mutex*> inside{nullptr};
      Slot* nextFree = nullptr;
    };

    // Enters when the lock leans towards this thread. The mark is stored before
    // the lean is read again; the thread taking the lean back clears it before
    // its barrier and reads the mark after, so one of the two sees the other.
    bool TryLean()
    {
      Slot* slot = tSlot;
      if (!slot || mLean.load(std::memory_order_relaxed) != slot) return false;
      if (slot->inside.load(std::memory_order_relaxed)) return false; // inside another: the plain way
      slot->inside.store(this, std::memory_order_relaxed);
      std::atomic_signal_fence(std::memory_order_seq_cst);
      if (mLean.load(std::memory_order_relaxed) == slot) {
        mHeldByLean = true;
        return true;
      }
      slot->inside.store(nullptr, std::memory_order_release);
      return false;
    }
    void LockSlow();
    // Holding mLocked: takes the lean back, and gives it to this thread when
    // it has taken the lock often enough in a row.
    void AfterLocked();
    static Slot* ThisThreadSlot();

    static inline thread_local Slot* tSlot = nullptr;

    std::atomic<bool> mLocked{false};
    bool mHeldByLean = false; // the holder entered by the lean
    std::atomic<Slot*> mLean{nullptr};
    // The run of takings by one thread (changed under mLocked). Each time the
    // lean is taken back, the next one needs a run twice as long, up to a run
    // whose exchanges cost several times what taking the lean back does (a few
    // microseconds), so threads that keep trading the lock lose little to it.
    static constexpr uint32_t kMostLeanAfter = 4096;
    Slot* mRunSlot = nullptr;
    uint32_t mRun = 0;
    uint32_t mLeanAfter = 16;
  };

  TSizedElmMan() = default;
  TSizedElmMan(const TSizedElmMan&) = delete;
  TSizedElmMan& operator=(const TSizedElmMan&) = delete;

  // Index of a free element, adding one when the free list is empty; -1 when
  // the heap cannot supply a new page. The link in a free element is copied,
  // not dereferenced: elements of sizes that are not a multiple of 4 leave it
  // unaligned.
  int32_t AllocElm()
  {
    std::lock_guard<Mutex> lock(mutex);
    if (__builtin_expect(freeHead == -1, 0) && AddElm() < 0) return -1;
    const int32_t index = freeHead;
    std::memcpy(&freeHead, GetElm(index), sizeof(int32_t));
    --freeCount;
    return index;
  }
  void FreeElm(int32_t index)
  {
    std::lock_guard<Mutex> lock(mutex);
    std::memcpy(GetElm(index), &freeHead, sizeof(int32_t));
    ++freeCount;
    freeHead = index;
  }
  // No lock: an index from AllocElm stays valid until freed or cleared. The
  // page and slot come from a multiply by the precomputed reciprocal of
  // elemsPerPage (exact for every 32-bit index), not from two divisions.
  void* GetElm(int32_t index) const
  {
    const uint32_t n = static_cast<uint32_t>(index);
    const uint32_t d = static_cast<uint32_t>(elemsPerPage);
    const uint32_t page =
      mPerPageRecip ? static_cast<uint32_t>((static_cast<unsigned __int128>(mPerPageRecip) * n) >> 64) : n;
    return mPages[page].page + static_cast<size_t>(n - page * d) * static_cast<size_t>(elemSize);
  }
  // GetElm under the manager's mutex, for code that shares the manager with
  // threads that add pages.
  void* GetElmLocked(int32_t index)
  {
    std::lock_guard<Mutex> lock(mutex);
    return GetElm(index);
  }
  // Sets elemSize and elemsPerPage (with the reciprocal GetElm uses).
  void SetGeometry(int32_t size, int32_t perPage);
  // Creates the next element index and puts it on the free list (caller holds
  // mutex); -1 when no page could be had.
  int32_t AddElm();
  // Gives every page back (caller holds mutex); the slot keeps its size.
  void FreeAllPages();

  const PageList& Pages() const { return mPages; }

  TSizedAllocator* owner = nullptr;
  int32_t elemSize = 0; // 0 marks an empty hash-table slot
  int32_t numCreated = 0;
  int32_t elemsPerPage = 0;
  int32_t freeCount = 0;
  int32_t freeHead = -1;
  Mutex mutex;

private:
  uint64_t mPerPageRecip = 0; // ceil(2^64 / elemsPerPage); 0 when it is 1
  PageList mPages;
};

class TSizedAllocator
{
public:
  static constexpr int32_t kSlots = 256;

  class PageAllocator
  {
  public:
    // Owns one page, or nothing once freed.
    class PageRec
    {
    public:
      PageRec() = default;
      explicit PageRec(uint8_t* page) : mPage(page) {}
      PageRec(PageRec&& other) noexcept : mPage(other.mPage) { other.mPage = nullptr; }
      PageRec& operator=(PageRec&& other) noexcept;
      ~PageRec() { Free(); }
      void Free();
      uint8_t* Page() const { return mPage; }

    private:
      uint8_t* mPage = nullptr;
    };

    PageAllocator() = default;
    ~PageAllocator();
    PageAllocator(const PageAllocator&) = delete;
    PageAllocator& operator=(const PageAllocator&) = delete;

    void SetPageSize(uint64_t size);
    uint64_t GetNumPages() const;
    void FreeAll();

    // Appends an entry holding a new page; -1 when the heap has none.
    int64_t AllocPage(uint8_t*& page);
    // Frees the page of an entry; trailing empty entries are dropped.
    void FreePage(int64_t index);
    size_t GetNumEntries() const;

    uint64_t pageSize = 0;
    std::vector<PageRec> pages;

    // Process-wide, shared by all page allocators.
    static uint64_t GetPagesAllocated();
    static uint64_t GetPagesDeallocated();

  private:
    // Managers of different sizes add and drop pages under their own locks;
    // this one keeps the shared entry list consistent between them.
    mutable std::mutex mPagesMutex;
  };

  explicit TSizedAllocator(uint64_t pageSize);
  ~TSizedAllocator();
  TSizedAllocator(const TSizedAllocator&) = delete;
  TSizedAllocator& operator=(const TSizedAllocator&) = delete;

  // Slot of the manager for an element size, created when asked; -1 when
  // there is none, the table is full, or the size is not 4..pageSize bytes.
  int32_t GetSizedElmManIndex(int32_t size, bool create);
  TSizedElmMan* GetSizedElmMan(int32_t size, bool create);

  // Home slot of an element size for hash primes A and B.
  static int32_t HashSlot(int32_t size, int32_t primeA = 47, int32_t primeB = 53);

  // Hash-function checks over the sizes 8, 10, 12, 14, 16, 20, ... <= maxSize.
  static uint32_t DebugTestSizedElmManHashFunc(uint64_t maxSize, uint32_t verbosity, int32_t primeA, int32_t primeB);
  uint32_t DebugTestUsedSizedElmManHashFunc();
  void DebugFindSizedElmManHashFuncPrimes();

  PageAllocator mPageAllocator;
  TSizedElmMan mSizedElmManHT[kSlots];
  std::mutex htMutex;
};
