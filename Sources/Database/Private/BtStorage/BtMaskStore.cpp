/*
 * Stores 64-byte masks in pages that never move and names them by index. A store built from a mask
 * list puts these permanent dictionary entries first and finds them again by content; the indices
 * after them are private masks, handed out and taken back through sharded free lists. Allocation
 * pops a shard's head and release appends to a shard's tail, each side under its own mutex, and a
 * shard about to run dry reserves 16 more indices. Deduplication swaps a private mask for an equal
 * dictionary entry, and MakePrivate() goes the other way before a write. The filter and selection
 * functions pick frequent masks from an iterator.
 */
#include "BtMaskStore.h"
#include "BtStorage.h"
#include "SpinGuard.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <unordered_map>

namespace ke::database {

namespace {

constexpr uint64_t kHashModulus = 0x7FFFFFFFFC7ull; // 2^43 - 57

// Fixed odd coefficients below 2^43, drawn once from a splitmix sequence.
constexpr std::array<uint64_t, 32> MakeCoefficients()
{
  std::array<uint64_t, 32> c{};
  uint64_t s = 0x9E3779B97F4A7C15ull;
  for (auto& v : c) {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // HashBtMask() relies on the 43-bit limit to keep its sum within 64 bits.
    v = (z & ((1ull << 43) - 1)) | 1;
  }
  return c;
}
constexpr std::array<uint64_t, 32> kCoefficients = MakeCoefficients();

constexpr uint64_t kPageBytes = 4096;

uint8_t* AllocPage()
{
  // The alignment must match the one in FreePage(), as aligned new and delete have to agree.
  auto* p = static_cast<uint8_t*>(::operator new(kPageBytes, std::align_val_t(64)));
  std::memset(p, 0, kPageBytes);
  return p;
}

void FreePage(uint8_t* p) { ::operator delete(p, std::align_val_t(64)); }

// Word-parallel, since the default target has no popcount instruction and
// std::popcount would call out once per word.
uint32_t CountMaskBits(const uint8_t* mask)
{
  uint64_t w[8];
  std::memcpy(w, mask, 64);
  uint64_t total = 0;
  for (uint64_t x : w) {
    x -= (x >> 1) & 0x5555555555555555ull;
    x = (x & 0x3333333333333333ull) + ((x >> 2) & 0x3333333333333333ull);
    total += (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  }
  // Bytes hold up to 64 each; their sum (up to 512) needs 16-bit lanes.
  total = (total & 0x00FF00FF00FF00FFull) + ((total >> 8) & 0x00FF00FF00FF00FFull);
  // The multiplication adds the four 16-bit lanes into the top one. For a full mask each lane
  // holds 128, which gives 512.
  return uint32_t((total * 0x0001000100010001ull) >> 48);
}

struct MaskKey
{
  BtMask mask;
  bool operator==(const MaskKey& o) const { return std::memcmp(mask.data(), o.mask.data(), 64) == 0; }
};
struct MaskKeyHash
{
  size_t operator()(const MaskKey& k) const { return HashBtMask(k.mask.data()); }
};

} // namespace

uint32_t HashBtMask(const uint8_t* mask) noexcept
{
  // Cannot overflow: 32 products of a 16-bit word and a 43-bit coefficient stay below 2^(5 + 16 +
  // 43) = 2^64, so one modulo at the end is enough.
  uint64_t sum = 0;
  for (int i = 0; i < 32; ++i) {
    const uint64_t w = uint64_t(mask[2 * i]) | uint64_t(mask[2 * i + 1]) << 8;
    sum += w * kCoefficients[i];
  }
  return static_cast<uint32_t>(sum % kHashModulus);
}

bool MaskFrequencyFilter::Contains(const uint8_t* mask) const noexcept
{
  // Masks that share a slot share its answer, so true means "probably frequent". The bit mask
  // works as a modulo only because mSize is a power of two.
  const uint64_t slot = HashBtMask(mask) & (mSize - 1);
  return (mBits[slot >> 6] >> (slot & 63)) & 1;
}

MaskFrequencyFilter BuildMaskFrequencyFilter(std::unique_ptr<IBtMaskIterator> masks, uint64_t capacity,
                                             uint64_t target)
{
  MaskFrequencyFilter f;
  while (f.mSize < capacity) f.mSize <<= 1;
  std::vector<uint8_t> counters(f.mSize, 0);
  for (; masks && masks->IsValid(); masks->Next()) {
    uint8_t& c = counters[HashBtMask(masks->Get()) & (f.mSize - 1)];
    // Saturates, since a wrap to 0 would make the most frequent slots look unused.
    if (c != 255) ++c;
  }
  masks.reset();
  uint64_t histogram[256] = {};
  for (uint8_t c : counters) ++histogram[c];
  uint32_t t = 255;
  uint64_t covered = histogram[255];
  // Lowers the threshold until the slots at or above it number at least 1.5 times the target; a
  // target of 100 needs 150 slots. It stops at 2, so a slot hit once is never marked.
  while (t > 2 && double(covered) < 1.5 * double(target)) {
    --t;
    covered += histogram[t];
  }
  f.mThreshold = t;
  f.mBits.assign((f.mSize + 63) / 64, 0);
  for (uint64_t k = 0; k < f.mSize; ++k)
    if (counters[k] >= t) f.mBits[k >> 6] |= 1ull << (k & 63);
  return f;
}

std::vector<BtMask> SelectFrequentMasks(std::unique_ptr<IBtMaskIterator> masks, uint64_t count)
{
  std::unordered_map<MaskKey, uint64_t, MaskKeyHash> counts;
  for (; masks && masks->IsValid(); masks->Next()) {
    MaskKey k;
    std::memcpy(k.mask.data(), masks->Get(), 64);
    ++counts[k];
  }
  masks.reset();
  // The pointers lead into the map's keys, which stay in place because the map is not changed from
  // here on.
  std::vector<std::pair<uint64_t, const BtMask*>> pairs;
  for (const auto& [k, n] : counts)
    if (n >= 2) pairs.emplace_back(n, &k.mask);
  auto byCount = [](const auto& a, const auto& b) { return a.first > b.first; };
  // Partitions first, so that only the count most frequent masks are sorted.
  if (pairs.size() > count) {
    std::nth_element(pairs.begin(), pairs.begin() + count, pairs.end(), byCount);
    pairs.resize(count);
  }
  std::sort(pairs.begin(), pairs.end(), byCount);

  std::vector<BtMask> result;
  BtMask empty{}, full;
  full.fill(0xFF);
  // Empty and full go in first whatever their counts, and the loop below skips them so neither
  // appears twice. With a count of 4, two places remain for the most frequent other masks.
  result.push_back(empty);
  if (count > 1) result.push_back(full);
  for (const auto& [n, m] : pairs) {
    if (result.size() >= count) break;
    if (*m == empty || *m == full) continue;
    result.push_back(*m);
  }
  return result;
}

BtMaskStore::BtMaskStore(const std::vector<BtMask>& masks)
{
  mDictionaryCount = masks.size();
  const uint64_t n = mDictionaryCount;
  // The first reservation starts at index 0, so dictionary entry i is mask i and the 64 extra
  // masks begin at n.
  Reserve(n + 64);
  for (uint64_t i = 0; i < n; ++i) std::memcpy(GetMaskForWriteUnchecked(uint32_t(i)), masks[i].data(), 64);
  mDictionaryRefs = std::make_unique<std::atomic<uint32_t>[]>(n ? n : 1);
  for (uint64_t i = 0; i < n; ++i) mDictionaryRefs[i].store(0, std::memory_order_relaxed);
  mDictionaryLive = n;
  // Rounded up to a power of two for the bucket mask: 5 entries get 8 buckets.
  uint64_t buckets = 1;
  while (buckets < n) buckets <<= 1;
  mBucketMask = buckets - 1;
  mBuckets.assign(buckets, kNoMask);
  mChain.assign(n, kNoMask);
  // Walked backwards so that each chain lists its entries in increasing order.
  for (uint64_t i = n; i-- > 0;) {
    const uint32_t bits = CountMaskBits(masks[i].data());
    // One bit per population count that occurs, so a lookup can reject a mask before hashing it. A
    // count of 70 sets bit 6 of word 1.
    mPopcounts[bits >> 6] |= 1ull << (bits & 63);
    if (bits == 0) mEmptyEntry = uint32_t(i);
    if (bits == 512) mFullEntry = uint32_t(i);
    if (bits != 0 && bits != 512) mHasOtherEntries = true;
    const uint64_t b = HashBtMask(masks[i].data()) & mBucketMask;
    mChain[i] = mBuckets[b];
    mBuckets[b] = uint32_t(i);
  }
  // Each shard starts with a run of 16 linked masks. With n = 100, shard 1 owns 116 to 131, with
  // its head at 116 and its tail at 131.
  for (int s = 0; s < kShards; ++s) {
    const uint32_t first = uint32_t(n + 16 * s);
    for (uint32_t k = 0; k < 16; ++k) SetLink(first + k, k == 15 ? kNoMask : first + k + 1);
    mFreeHead[s] = first;
    mFreeTail[s] = first + 15;
    mHeadFree[s] = 16;
  }
}

BtMaskStore::BtMaskStore(uint64_t capacity)
{
  Reserve(std::max<uint64_t>(capacity, 64));
  // Only the first 64 masks are handed out at first; the rest stay reserved room.
  mReservedCount = 64;
  mElementCount = 64;
  for (int s = 0; s < kShards; ++s) {
    const uint32_t first = uint32_t(16 * s);
    for (uint32_t k = 0; k < 16; ++k) SetLink(first + k, k == 15 ? kNoMask : first + k + 1);
    mFreeHead[s] = first;
    mFreeTail[s] = first + 15;
    mHeadFree[s] = 16;
  }
}

BtMaskStore::~BtMaskStore()
{
  // Frees the pages without a lock, so no other thread may still be using the store. The page
  // tables go with their owners.
  uint8_t** table = mPageTable.load();
  const uint64_t pages = mPageCount.load();
  for (uint64_t k = 0; k < pages; ++k) FreePage(table[k]);
}

uint64_t BtMaskStore::Reserve(uint64_t k)
{
  // The atomic add gives each caller its own index range, even when several reserve at once.
  const uint64_t r = mReservedCount.fetch_add(k, std::memory_order_acq_rel);
  const uint64_t need = (r + k + kMasksPerPage - 1) / kMasksPerPage;
  if (need > mPageCount.load(std::memory_order_acquire)) Grow(need);
  // Raises the element count only after the pages exist, so every index below it is backed by a
  // page. It acts as an atomic maximum: the loop also ends when another thread has already gone
  // further.
  uint64_t cur = mElementCount.load(std::memory_order_relaxed);
  while (cur < r + k && !mElementCount.compare_exchange_weak(cur, r + k, std::memory_order_acq_rel)) {
  }
  return r;
}

void BtMaskStore::Grow(uint64_t pages)
{
  std::lock_guard lock(mGrowthMutex);
  uint64_t count = mPageCount.load(std::memory_order_relaxed);
  // Another thread may have grown the store while this one waited for the lock.
  if (count >= pages) return;
  if (mPageTableCapacity < pages) {
    uint64_t capacity = std::max<uint64_t>(1, 2 * mPageTableCapacity);
    while (capacity < pages) capacity *= 2;
    auto table = std::make_unique<uint8_t*[]>(capacity);
    for (uint64_t i = 0; i < count; ++i) table[i] = mCurrentTable[i];
    // Readers may still walk the old table, so it lives until the store dies.
    if (mCurrentTable) mRetiredTables.push_back(std::move(mCurrentTable));
    mCurrentTable = std::move(table);
    mPageTableCapacity = capacity;
    mPageTable.store(mCurrentTable.get(), std::memory_order_release);
    mMemoryBytes.fetch_add(capacity * sizeof(uint8_t*), std::memory_order_relaxed);
  }
  for (; count < pages; ++count) {
    // The page pointer is published before the count that covers it, so a reader who sees the new
    // count also finds the page.
    std::atomic_ref<uint8_t*>(mCurrentTable[count]).store(AllocPage(), std::memory_order_release);
    mPageCount.store(count + 1, std::memory_order_release);
    mMemoryBytes.fetch_add(kPageBytes, std::memory_order_relaxed);
  }
}

const uint8_t* BtMaskStore::GetMaskUnchecked(uint32_t i) const noexcept { return MaskAt(i); }

uint8_t* BtMaskStore::GetMaskForWriteUnchecked(uint32_t i) noexcept
{
  return const_cast<uint8_t*>(static_cast<const BtMaskStore*>(this)->GetMaskUnchecked(i));
}

const uint8_t* BtMaskStore::GetMask(uint32_t i) const noexcept
{
  // Checks only the range: a free mask below the element count still gives a pointer, and its
  // first four bytes are then a link.
  if (i == kNoMask || i >= GetElementCount()) return nullptr;
  return GetMaskUnchecked(i);
}

uint8_t* BtMaskStore::GetMaskForWrite(uint32_t i) noexcept
{
  if (i == kNoMask || i >= GetElementCount()) return nullptr;
  return GetMaskForWriteUnchecked(i);
}

// Free-list links sit in the first four bytes of a free mask; the head and
// tail sides of a shard run under different mutexes, so links are atomic.
void BtMaskStore::SetLink(uint32_t i, uint32_t next) noexcept
{
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(GetMaskForWriteUnchecked(i)))
    .store(next, std::memory_order_release);
}

uint32_t BtMaskStore::GetLink(uint32_t i) const noexcept
{
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(GetMaskUnchecked(i))))
    .load(std::memory_order_acquire);
}

uint32_t BtMaskStore::PopLocked(int s, bool zero) noexcept
{
  const uint32_t j = mFreeHead[s];
  // The link must be read before the memset, which overwrites it. The caller holds the shard's
  // allocation mutex.
  mFreeHead[s] = GetLink(j);
  if (zero) std::memset(GetMaskForWriteUnchecked(j), 0, 64);
  // The last free mask is the tail, which the release side writes: refill
  // before it could be handed out.
  --mHeadFree[s];
  // mHeadFree falls with each pop and mReturned only grows, so their sum is the length of the free
  // list. At 1, sixteen new masks go in front and the tail stays where it is: from 16 masks, the
  // fifteenth pop refills the list to 17.
  if (mHeadFree[s] + mReturned[s].load(std::memory_order_acquire) == 1) {
    const uint32_t b = uint32_t(Reserve(16));
    for (uint32_t k = 16; k-- > 0;) {
      SetLink(b + k, mFreeHead[s]);
      mFreeHead[s] = b + k;
    }
    mHeadFree[s] += 16;
  }
  return j;
}

// Hands out a zeroed mask. Since this is noexcept, running out of memory while the store grows
// ends the program.
uint32_t BtMaskStore::AllocMask() noexcept
{
  const uint64_t turn = mAllocTurn.fetch_add(1, std::memory_order_relaxed);
  // The turn may run on and wrap: 2^64 is a multiple of the shard count.
  const int s = int(turn % kShards);
  SpinGuard lock(mAllocMutex[s]);
  const uint32_t j = PopLocked(s, true);
  // A plain load and store is enough, as the shard's mutex admits one writer; the atomic is for
  // GetLiveCount(), which reads without the lock.
  mHandedOut[s].store(mHandedOut[s].load(std::memory_order_relaxed) + 1, std::memory_order_release);
  return j;
}

// With zero false, the masks keep old bytes, including a former link, so the caller must write all
// 64 of them.
void BtMaskStore::AllocMasks(uint32_t n, uint32_t* out, bool zero) noexcept
{
  if (n == 0) return;
  const uint64_t turn = mAllocTurn.fetch_add(n, std::memory_order_relaxed);
  const int used = int(std::min<uint32_t>(n, kShards));
  // The shards in index order, so that two batches cannot wait on each other;
  // then the masks in turn order, so that refills reserve as single calls would.
  bool held[kShards] = {};
  for (int k = 0; k < used; ++k) held[(turn + uint64_t(k)) % kShards] = true;
  for (int s = 0; s < kShards; ++s)
    if (held[s] && !mAllocMutex[s].TryLock()) mAllocMutex[s].Lock();
  uint64_t handed[kShards] = {};
  for (uint32_t k = 0; k < n; ++k) {
    const int s = int((turn + k) % kShards);
    out[k] = PopLocked(s, zero);
    ++handed[s];
  }
  for (int s = 0; s < kShards; ++s) {
    if (!held[s]) continue;
    mHandedOut[s].store(mHandedOut[s].load(std::memory_order_relaxed) + handed[s], std::memory_order_release);
    mAllocMutex[s].Unlock();
  }
}

void BtMaskStore::ReleasePrivate(uint32_t i) noexcept
{
  // The shard comes from the release turn, not from where the mask was allocated, so masks drift
  // between shards.
  const uint64_t turn = mReleaseTurn.fetch_add(1, std::memory_order_relaxed);
  const int s = int(turn % kShards);
  SpinGuard lock(mReleaseMutex[s]);
  // Ends the new tail before it is linked in, so the list is terminated at each moment. This
  // overwrites the start of the mask, so nobody may still read it.
  SetLink(i, kNoMask);
  SetLink(mFreeTail[s], i);
  mFreeTail[s] = i;
  // Counted only after linking. The release store pairs with the acquire load in PopLocked(),
  // which therefore never relies on a mask that cannot be reached yet.
  mReturned[s].store(mReturned[s].load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

void BtMaskStore::ReleasePrivateMasks(uint32_t n, const uint32_t* masks) noexcept
{
  if (n == 0) return;
  const uint64_t turn = mReleaseTurn.fetch_add(n, std::memory_order_relaxed);
  const int used = int(std::min<uint32_t>(n, kShards));
  bool held[kShards] = {};
  for (int k = 0; k < used; ++k) held[(turn + uint64_t(k)) % kShards] = true;
  for (int s = 0; s < kShards; ++s)
    if (held[s] && !mReleaseMutex[s].TryLock()) mReleaseMutex[s].Lock();
  uint64_t returned[kShards] = {};
  for (uint32_t k = 0; k < n; ++k) {
    const int s = int((turn + k) % kShards);
    // The same order as in ReleasePrivate(): terminate, link, then move the tail. The counts are
    // published per shard at the end, before its unlock.
    SetLink(masks[k], kNoMask);
    SetLink(mFreeTail[s], masks[k]);
    mFreeTail[s] = masks[k];
    ++returned[s];
  }
  for (int s = 0; s < kShards; ++s) {
    if (!held[s]) continue;
    mReturned[s].store(mReturned[s].load(std::memory_order_relaxed) + returned[s], std::memory_order_release);
    mReleaseMutex[s].Unlock();
  }
}

uint64_t BtMaskStore::GetLiveCount() const noexcept
{
  // Returns first: a mask's return follows its hand-out, so counting them
  // in this order never sees more returned than handed out.
  uint64_t returned = 0, handed = 0;
  for (const auto& r : mReturned) returned += r.load(std::memory_order_acquire);
  for (const auto& h : mHandedOut) handed += h.load(std::memory_order_acquire);
  // Dictionary entries count as live from the start: 100 entries, 7 hand-outs and 3 returns give
  // 104. Under concurrent use this is only a snapshot.
  return mDictionaryLive + handed - returned;
}

void BtMaskStore::AddDictionaryRef(uint32_t i) noexcept
{
  mDictionaryRefs[i].fetch_add(1, std::memory_order_relaxed);
}

void BtMaskStore::AddDictionaryRefs(uint32_t i, uint32_t count) noexcept
{
  mDictionaryRefs[i].fetch_add(count, std::memory_order_relaxed);
}

void BtMaskStore::ReleaseMask(uint32_t i) noexcept
{
  if (i == kNoMask) return;
  if (IsDictionaryIndex(i)) {
    // Entries are permanent; the count only reports sharing, so it must not
    // wrap when a release meets an entry that was never counted.
    uint32_t cur = mDictionaryRefs[i].load(std::memory_order_relaxed);
    while (cur != 0 && !mDictionaryRefs[i].compare_exchange_weak(cur, cur - 1, std::memory_order_relaxed)) {
    }
    if (cur == 0) KE_LOG_WARN("BtMaskStore::ReleaseMask: dictionary entry {} has no reference to release", i);
    return;
  }
  ReleasePrivate(i);
}

uint32_t BtMaskStore::GetRefCount(uint32_t i) const noexcept
{
  return IsDictionaryIndex(i) ? mDictionaryRefs[i].load(std::memory_order_relaxed) : 1;
}

uint32_t BtMaskStore::FindInDictionary(const uint8_t* mask) const noexcept
{
  if (mDictionaryCount == 0) return kNoMask;
  uint64_t w[8];
  std::memcpy(w, mask, 64);
  // Full and empty masks are recognised from the AND and OR of the words, with no hashing.
  uint64_t all = ~0ull, any = 0;
  for (uint64_t x : w) {
    all &= x;
    any |= x;
  }
  if (all == ~0ull) return mFullEntry;
  if (any == 0) return mEmptyEntry;
  if (!mHasOtherEntries) return kNoMask;
  const uint32_t bits = CountMaskBits(mask);
  if (!((mPopcounts[bits >> 6] >> (bits & 63)) & 1)) return kNoMask;
  // Different masks can share a bucket, so only the byte comparison decides. Chains run in
  // increasing order, so the lowest of several equal entries wins.
  for (uint32_t i = mBuckets[HashBtMask(mask) & mBucketMask]; i != kNoMask; i = mChain[i])
    if (std::memcmp(GetMaskUnchecked(i), mask, 64) == 0) return i;
  return kNoMask;
}

// The caller must keep the returned index: on a match, i is already back on a free list and the
// result holds a counted dictionary reference.
uint32_t BtMaskStore::Deduplicate(uint32_t i) noexcept
{
  if (!IsPrivateIndex(i)) return i;
  const uint32_t d = FindInDictionary(GetMaskUnchecked(i));
  if (d == kNoMask) return i;
  ReleasePrivate(i);
  AddDictionaryRef(d);
  return d;
}

// A dictionary entry is shared by counting one more reference, while a private mask has a single
// owner and needs a real copy.
uint32_t BtMaskStore::DuplicateMask(uint32_t i) noexcept
{
  if (IsDictionaryIndex(i)) {
    AddDictionaryRef(i);
    return i;
  }
  const uint32_t j = AllocMask();
  std::memcpy(GetMaskForWriteUnchecked(j), GetMaskUnchecked(i), 64);
  return j;
}

uint32_t BtMaskStore::MakePrivate(uint32_t i) noexcept
{
  if (IsPrivateIndex(i)) return i;
  const uint32_t j = AllocMask();
  std::memcpy(GetMaskForWriteUnchecked(j), GetMaskUnchecked(i), 64);
  // Released only after the copy. The caller's reference to the shared entry ends here, and it
  // owns j instead.
  ReleaseMask(i);
  return j;
}

uint64_t BtMaskStore::GetMemoryUsage() const noexcept
{
  // Four bytes each for a bucket, a chain link and a reference count.
  return mMemoryBytes.load(std::memory_order_relaxed) + sizeof(*this) +
         4 * (mBuckets.size() + mChain.size() + mDictionaryCount);
}

uint64_t DeduplicateModifiedStates(uint64_t modified, uint32_t* states, BtMaskStore& dictionary,
                                   BtMaskStore& privateMasks) noexcept
{
  uint64_t deduplicated = 0;
  // References to one entry are taken in one step; full and empty runs are
  // common. The private copies go back together at the end, each read first.
  uint32_t pending = kNoMask, pendingCount = 0;
  uint32_t released[64];
  // Visits the set bits from the lowest up, clearing one per round: 0b101 handles states[0] and
  // states[2]. At most 64 rounds fit the released array.
  for (; modified; modified &= modified - 1) {
    uint32_t& state = states[std::countr_zero(modified)];
    // Passes over positions without a BT and those whose state is already a dictionary index.
    if (state == kNoBt || state < kPrivateMaskBase) continue;
    const uint32_t d = dictionary.FindInDictionary(privateMasks.GetMaskUnchecked(state - kPrivateMaskBase));
    if (d == kNoMask) continue;
    // A change of entry flushes the run before it. Matches 1, 1, 0, 1 cost three calls, adding 2,
    // 1 and 1 references.
    if (d != pending) {
      if (pendingCount) dictionary.AddDictionaryRefs(pending, pendingCount);
      pending = d;
      pendingCount = 0;
    }
    ++pendingCount;
    released[deduplicated++] = state - kPrivateMaskBase;
    state = d;
  }
  if (pendingCount) dictionary.AddDictionaryRefs(pending, pendingCount);
  privateMasks.ReleasePrivateMasks(uint32_t(deduplicated), released);
  return deduplicated;
}

} // namespace ke::database
