/*
 * Keeps numbered records in one file of fixed-size pages: each record is a doubly linked chain of
 * pages, and page 0 heads the record that maps ids to head pages. Readers and writers get a
 * record's head from the id table, then walk the chain on streams borrowed from a shared pool. A
 * writer reuses the old chain in place, takes further pages from the free list or the file's end,
 * and gives back what is left over. The first change to a saved file puts a header of zero pages
 * on disk, and only Save, once the id table is written, puts a valid one back. Nested locks are
 * taken in the order mCommitMutex, mTableMutex, mPageMutex, mPoolMutex.
 */
#include "RecordFile.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <endian.h>
#include <limits>
#include <sys/stat.h>
#include <unordered_set>

namespace ke::database {

namespace {

// Set in the first word of a record's head page, whose other 63 bits are the record's length: 5000
// bytes give 0x8000000000001388. In a later page of the chain that word holds the number of the
// page before it.
constexpr uint64_t kHeadBit = 0x8000000000000000ull;
constexpr uint32_t kVersion = 1;
constexpr char kMagic[4] = {'K', 'E', 'D', 'B'};
constexpr const char* kReadOnly = "Read-only .kedb file";
// Keeps 24 + count x 4096 inside an i64 file offset.
constexpr uint64_t kMaxPageCount = (uint64_t(std::numeric_limits<int64_t>::max()) - kRecordFileHeaderSize) /
                                   kRecordPageSize;

// Page 0 starts right behind the header, so page 2 starts at 24 + 2 x 4096 = 8216. Within a page,
// bytes 0-7 are the head or back-link word, bytes 8-15 the next page, and the payload starts at
// byte 16.
int64_t PageOffset(uint64_t page)
{
  return int64_t(kRecordFileHeaderSize + page * kRecordPageSize);
}

// A failed seek or read leaves v as it was, so callers must test the result before using it.
bool ReadU64(FileAccessStream& s, int64_t offset, uint64_t& v)
{
  uint8_t b[8];
  if (s.Seek(offset, 0) != 0 || !s.Read(b, 8)) return false;
  v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t(b[i]) << (8 * i);
  return true;
}

// Leaves the stream just behind the word. AllocatePage and FlushPage rely on this: after a page's
// second word they write the payload without another seek.
bool WriteU64(FileAccessStream& s, int64_t offset, uint64_t v)
{
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (8 * i));
  return s.Seek(offset, 0) == 0 && s.Write(b, 8);
}

tl::unexpected<std::string> Fail(std::string text)
{
  return tl::unexpected<std::string>(std::move(text));
}

// Little-endian layout: magic at 0, version at 4, page count at 8, first empty page at 16. A count
// of 0 makes Open refuse any file that holds pages, because the file size then differs from what
// the header implies.
void PutHeader(uint8_t (&header)[kRecordFileHeaderSize], uint64_t count, uint64_t firstEmpty)
{
  std::memcpy(header, kMagic, 4);
  for (int i = 0; i < 4; ++i) header[4 + i] = uint8_t(kVersion >> (8 * i));
  for (int i = 0; i < 8; ++i) header[8 + i] = uint8_t(count >> (8 * i)), header[16 + i] = uint8_t(firstEmpty >> (8 * i));
}

} // namespace

// Reads a record front to back through one pooled stream held for the reader's lifetime. A
// constructor failure is kept in mError and returned by the first Read or Close.
class RecordFileReader final : public RecordReader
{
public:
  RecordFileReader(RecordFile& file, uint64_t head) : mFile(file), mStream(file.AcquireStream())
  {
    if (head == kNoPage) {
      Failed("Invalid record id");
      return;
    }
    uint64_t word = 0;
    // A page at the front of the free list has kNoPage as its first word, so that value is ruled
    // out separately from the head bit.
    if (!ReadU64(*mStream, PageOffset(head), word) || !(word & kHeadBit) || word == kNoPage) {
      Failed("Corrupted record (corrupted head page pointer)");
      return;
    }
    mRecordLeft = word & ~kHeadBit;
    if (!ReadU64(*mStream, PageOffset(head) + 8, mNext) || !ValidNext(mNext)) {
      Failed("Corrupted record (invalid next page pointer)");
      return;
    }
    mPage = head;
    mPageLeft = std::min(mRecordLeft, kRecordPagePayload);
    mOpen = true;
  }
  ~RecordFileReader() override { mFile.ReleaseStream(std::move(mStream)); }

  // Fills the whole buffer or fails; after a failure the reader stays closed and the buffer may be
  // partly filled.
  RecordStatus Read(void* buffer, uint64_t size) override
  {
    if (!mOpen) return Fail(mError);
    uint8_t* out = static_cast<uint8_t*>(buffer);
    uint64_t copied = 0;
    while (copied < size) {
      if (mRecordLeft == 0) {
        Failed("Read past end of the record");
        return Fail(mError);
      }
      const uint64_t n = std::min(size - copied, mPageLeft);
      const int64_t at = PageOffset(mPage) + 16 + int64_t(mPageRead);
      if (mStream->Seek(at, 0) != 0 || !mStream->Read(out + copied, n)) {
        Failed("Corrupted record (cannot read page payload)");
        return Fail(mError);
      }
      copied += n, mRecordLeft -= n, mPageLeft -= n, mPageRead += n;
      // Moves on as soon as a page is used up, so n is never 0 while the loop still has bytes to
      // fetch. A record of 5000 bytes takes 4080 from its head page and 920 from the next.
      if (mPageLeft == 0 && mRecordLeft > 0) {
        if (mNext == kNoPage) {
          Failed("Corrupted record (page chain too short)");
          return Fail(mError);
        }
        uint64_t link = 0;
        // The next page must point back to the page just read; this catches a pointer that leads
        // into another chain.
        if (!ReadU64(*mStream, PageOffset(mNext), link) || link != mPage) {
          Failed("Corrupted record (corrupted next page pointer)");
          return Fail(mError);
        }
        mPage = mNext;
        if (!ReadU64(*mStream, PageOffset(mPage) + 8, mNext) || !ValidNext(mNext)) {
          Failed("Corrupted record (invalid next page pointer)");
          return Fail(mError);
        }
        mPageLeft = std::min(mRecordLeft, kRecordPagePayload);
        mPageRead = 0;
      }
    }
    // The read that takes the last byte still succeeds, but it ends the reader: GetRemaining then
    // gives 0, and another Read or Close returns this text as its error.
    if (mRecordLeft == 0) Failed("Read past the end of the record");
    return {};
  }

  RecordStatus Close() override
  {
    if (!mOpen) return Fail(mError);
    Failed("RecordReader closed");
    return {};
  }

  uint64_t GetRemaining() const override { return mOpen ? mRecordLeft : 0; }

private:
  void Failed(std::string text) { mOpen = false, mError = std::move(text); }
  // Needs the file's page count to be set already, which is why Open stores it before it makes its
  // reader.
  bool ValidNext(uint64_t next) const { return next == kNoPage || next < mFile.GetPageCount(); }

  RecordFile& mFile;
  std::unique_ptr<FileAccessStream> mStream;
  uint64_t mPage = kNoPage, mNext = kNoPage, mRecordLeft = 0, mPageLeft = 0, mPageRead = 0;
  bool mOpen = false;
  std::string mError;
};

// Rewrites a record from its start, over the pages it already has. mCurrent is the next old page
// to reuse, or kNoPage once the old chain is used up; mPrevious is the last page written, or
// kNoPage before the first flush.
class RecordFileWriter final : public RecordWriter
{
public:
  RecordFileWriter(RecordFile& file, uint64_t head) : mFile(file), mHead(head), mCurrent(head)
  {
    if (file.mReadOnly) mError = kReadOnly;
    else if (head == kNoPage) mError = "Invalid record id";
    else mOpen = true;
  }
  // A writer dropped without Close still finishes the record with the bytes it was given. After an
  // earlier Close or a failure this does nothing.
  ~RecordFileWriter() override { (void)Close(); }

  RecordStatus Write(const void* buffer, uint64_t size) override
  {
    if (!mOpen) return Fail(mError);
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint64_t done = 0;
    while (done < size) {
      const uint64_t n = std::min(size - done, kRecordPagePayload - mBuffered);
      std::memcpy(mBuffer + mBuffered, in + done, n);
      mBuffered += n, done += n;
      // Only full pages go out here; a remainder stays in mBuffer until Close.
      if (mBuffered == kRecordPagePayload) {
        if (RecordStatus r = FlushPage(); !r) return r;
      }
    }
    mTotal += size;
    return {};
  }

  // Flushes the remainder, cuts off surplus old pages and stores the new length. With nothing
  // written the record keeps its head page and gets length 0. Going from 9000 to 5000 bytes reuses
  // two of three pages and frees the third.
  RecordStatus Close() override
  {
    if (!mOpen) return Fail(mError);
    // Nothing is buffered for an empty record or an exact multiple of the payload. BeginChange
    // must then be called directly, as the steps below change pages even without a flush.
    if (mBuffered > 0) {
      if (RecordStatus r = FlushPage(); !r) return r;
    } else if (RecordStatus r = mFile.BeginChange(); !r) {
      mOpen = false, mError = r.error();
      return r;
    }
    std::unique_ptr<FileAccessStream> s = mFile.AcquireStream();
    bool ok = true;
    if (mCurrent != kNoPage) {
      // The old chain was longer: cut it after the last page written (the
      // head itself when nothing was flushed) and free the rest.
      uint64_t rest = mCurrent;
      // With nothing flushed mCurrent is still the head, which must survive, so the pages to free
      // start at the one after it.
      if (mPrevious == kNoPage) {
        ok = ReadU64(*s, PageOffset(mHead) + 8, rest);
        if (ok && rest != kNoPage && rest >= mFile.GetPageCount()) ok = false;
      }
      const uint64_t last = mPrevious == kNoPage ? mHead : mPrevious;
      ok = ok && WriteU64(*s, PageOffset(last) + 8, kNoPage);
      mFile.ReleaseStream(std::move(s));
      if (ok && rest != kNoPage) {
        if (RecordStatus r = mFile.FreePageChain(rest); !r) return Failed(r.error());
      }
      s = mFile.AcquireStream();
    }
    // The length goes in last, so the head keeps its old length until the chain has its final
    // shape.
    ok = ok && WriteU64(*s, PageOffset(mHead), kHeadBit + mTotal);
    mFile.ReleaseStream(std::move(s));
    if (!ok) return Failed("Corrupted record (cannot finish the record)");
    mOpen = false, mError = "RecordWriter closed";
    return {};
  }

private:
  // Only flushing and finishing fail this way, when the record may be half
  // rewritten.
  RecordStatus Failed(std::string text)
  {
    mOpen = false, mError = std::move(text);
    mFile.NoteWriteFailure();
    return Fail(mError);
  }

  // Writes the buffer over the next old page or, past the old chain's end, into a newly allocated
  // one. The head is always an old page, so mPrevious is a real page whenever a new one is linked.
  RecordStatus FlushPage()
  {
    // Does not go through Failed: BeginChange notes its own write failure, and this flush has
    // touched no page yet.
    if (RecordStatus r = mFile.BeginChange(); !r) {
      mOpen = false, mError = r.error();
      return r;
    }
    std::unique_ptr<FileAccessStream> s = mFile.AcquireStream();
    std::string error;
    if (mCurrent != kNoPage) {
      uint64_t link = 0, next = 0;
      const bool read = ReadU64(*s, PageOffset(mCurrent), link);
      // Checks that the page still belongs to this chain before overwriting it: the head by its
      // head bit, a later page by its link back to mPrevious.
      if (mCurrent == mHead ? (!read || !(link & kHeadBit) || link == kNoPage) : (!read || link != mPrevious))
        error = mCurrent == mHead ? "Corrupted record (corrupted head page pointer)"
                                  : "Corrupted record (corrupted next page pointer)";
      else if (!ReadU64(*s, PageOffset(mCurrent) + 8, next) || (next != kNoPage && next >= mFile.GetPageCount()))
        error = "Corrupted record (invalid next page pointer)";
      else if (s->Seek(PageOffset(mCurrent) + 16, 0) != 0 || !s->Write(mBuffer, mBuffered))
        error = "Can't write into file";
      else
        mPrevious = mCurrent, mCurrent = next;
      mFile.ReleaseStream(std::move(s));
    } else {
      mFile.ReleaseStream(std::move(s));
      RecordResult<uint64_t> n = mFile.AllocatePage();
      if (!n) return Failed(n.error());
      s = mFile.AcquireStream();
      // A new page is written in full, and the buffer's tail may still hold bytes of an earlier
      // page.
      std::memset(mBuffer + mBuffered, 0, kRecordPagePayload - mBuffered);
      // The new page gets its links and payload first; only then does the previous page point to
      // it.
      if (!WriteU64(*s, PageOffset(*n), mPrevious) || !WriteU64(*s, PageOffset(*n) + 8, kNoPage) ||
          !s->Write(mBuffer, kRecordPagePayload) || !WriteU64(*s, PageOffset(mPrevious) + 8, *n))
        error = "Can't write into file";
      else
        mPrevious = *n;
      mFile.ReleaseStream(std::move(s));
    }
    if (!error.empty()) return Failed(error);
    mBuffered = 0;
    return {};
  }

  RecordFile& mFile;
  uint64_t mHead, mPrevious = kNoPage, mCurrent;
  uint64_t mTotal = 0, mBuffered = 0;
  uint8_t mBuffer[kRecordPagePayload];
  bool mOpen = false;
  std::string mError;
};

RecordFile::RecordFile(FileAccess& fileAccess, std::string path, bool temporary, bool readOnly)
  : mFileAccess(fileAccess), mPath(std::move(path)), mTemporary(temporary), mReadOnly(readOnly)
{
}

RecordFile::~RecordFile()
{
  // mInitialised is set as the last step of Create and Open, so a file that failed there is not
  // saved from here.
  if (mInitialised && !mTemporary && !mReadOnly) {
    // A write that failed earlier was reported by the operation that met it.
    const bool known = mWriteFailed.load();
    if (RecordStatus r = Save(); !r && !known)
      KE_LOG_ERROR("RecordFile::~RecordFile: '{}' was not saved ({})", mPath, r.error());
  }
  mStreamPool.clear();
  mMainFile.reset();
}

uint64_t RecordFile::GetFirstEmptyPage() const
{
  std::lock_guard lock(mPageMutex);
  return mFirstEmptyPage;
}

// Lends a stream that the caller has to itself until it goes back through ReleaseStream. The pool
// grows to the number of streams held at once.
std::unique_ptr<FileAccessStream> RecordFile::AcquireStream()
{
  std::lock_guard lock(mPoolMutex);
  if (!mStreamPool.empty()) {
    std::unique_ptr<FileAccessStream> s = std::move(mStreamPool.back());
    mStreamPool.pop_back();
    return s;
  }
  if (!mMainFile)
    mMainFile = mReadOnly ? mFileAccess.OpenFileReadOnly(mPath) : mFileAccess.OpenFile(mPath, false, mTemporary);
  if (mReadOnly) return mMainFile->Duplicate(5);
  return mFileAccess.OpenStream(*mMainFile, mTemporary);
}

void RecordFile::ReleaseStream(std::unique_ptr<FileAccessStream> stream)
{
  if (!stream) return;
  // Flushed before it is pooled, since the next access to the same page may go through another
  // stream.
  stream->Flush();
  stream->Seek(0, 0);
  std::lock_guard lock(mPoolMutex);
  mStreamPool.push_back(std::move(stream));
}

// Returns a page with both link words set to kNoPage, from the front of the free list or else from
// the file's end. A reused page keeps its old payload, so callers must write the payload or record
// a length of 0.
RecordResult<uint64_t> RecordFile::AllocatePage()
{
  if (mReadOnly) return Fail(kReadOnly);
  std::lock_guard lock(mPageMutex);
  std::unique_ptr<FileAccessStream> s = AcquireStream();
  // Returns the stream on each exit. It is declared after the lock and so runs before the unlock:
  // the link changes are flushed before another thread can work on the free list.
  struct Release
  {
    RecordFile& file;
    std::unique_ptr<FileAccessStream>& s;
    ~Release() { file.ReleaseStream(std::move(s)); }
  } release{*this, s};

  if (mFirstEmptyPage == kNoPage) {
    const uint64_t page = mPageCount.load();
    if (page >= kMaxPageCount) return Fail("Can't write into file");
    static const uint8_t kZero[kRecordPagePayload] = {};
    // The whole page is written, zeros included, because Open requires the file size to match the
    // page count exactly. The count rises only after the write succeeds.
    if (!WriteU64(*s, PageOffset(page), kNoPage) || !WriteU64(*s, PageOffset(page) + 8, kNoPage) ||
        !s->Write(kZero, kRecordPagePayload))
      return Fail("Can't write into file");
    mPageCount.fetch_add(1);
    return page;
  }
  // Unlinks the first free page p and makes its successor q the new front. With a list 7, 3, page
  // 7 is returned; page 3 must link back to 7, and its back link becomes kNoPage.
  const uint64_t p = mFirstEmptyPage;
  uint64_t link = 0, q = 0;
  if (!ReadU64(*s, PageOffset(p), link) || link != kNoPage)
    return Fail("Corrupted .kedb file (corrupted previous empty page pointer)");
  if (!ReadU64(*s, PageOffset(p) + 8, q) || (q != kNoPage && q >= mPageCount.load()))
    return Fail("Corrupted .kedb file (invalid next empty page pointer)");
  if (!WriteU64(*s, PageOffset(p), kNoPage) || !WriteU64(*s, PageOffset(p) + 8, kNoPage))
    return Fail("Can't write into file");
  mFirstEmptyPage = q;
  if (q != kNoPage) {
    if (!ReadU64(*s, PageOffset(q), link) || link != p)
      return Fail("Corrupted .kedb file (corrupted next empty page pointer)");
    if (!WriteU64(*s, PageOffset(q), kNoPage)) return Fail("Can't write into file");
  }
  return p;
}

// Turns an allocated page into an empty record: the head bit with length 0. Before that its first
// word is kNoPage, which readers and writers refuse as a head.
RecordResult<uint64_t> RecordFile::AllocateHeadPage()
{
  RecordResult<uint64_t> page = AllocatePage();
  if (!page) return page;
  std::unique_ptr<FileAccessStream> s = AcquireStream();
  const bool ok = WriteU64(*s, PageOffset(*page), kHeadBit) && WriteU64(*s, PageOffset(*page) + 8, kNoPage);
  ReleaseStream(std::move(s));
  if (!ok) return Fail("Can't write into file");
  return page;
}

// Pushes the pages onto the front of the free list one by one, so a chain 4, 9, 2 leaves the list
// starting 2, 9, 4. Pages already moved stay free if a later one fails.
RecordStatus RecordFile::FreePageChain(uint64_t first)
{
  std::lock_guard lock(mPageMutex);
  std::unique_ptr<FileAccessStream> s = AcquireStream();
  RecordStatus result;
  // A chain never holds more pages than the file: a cyclic one stops here.
  uint64_t steps = 0;
  for (uint64_t p = first; p != kNoPage; ++steps) {
    uint64_t next = 0;
    if (steps >= mPageCount.load() || p >= mPageCount.load() || !ReadU64(*s, PageOffset(p) + 8, next)) {
      result = Fail("Corrupted record (invalid next page pointer)");
      break;
    }
    // Overwrites the page's next pointer, so next had to be read first. The old front of the list
    // gets p as its back link, which AllocatePage checks.
    if (!WriteU64(*s, PageOffset(p), kNoPage) || !WriteU64(*s, PageOffset(p) + 8, mFirstEmptyPage) ||
        (mFirstEmptyPage != kNoPage && !WriteU64(*s, PageOffset(mFirstEmptyPage), p))) {
      result = Fail("Can't write into file");
      break;
    }
    mFirstEmptyPage = p;
    p = next;
  }
  ReleaseStream(std::move(s));
  return result;
}

// An unknown id gives kNoPage. OpenReader and OpenWriter still return an object then, and its
// first call reports the invalid id.
uint64_t RecordFile::HeadOf(uint64_t id)
{
  std::lock_guard lock(mTableMutex);
  auto it = mRecordTable.find(id);
  return it == mRecordTable.end() ? kNoPage : it->second;
}

RecordResult<uint64_t> RecordFile::CreateNewRecord()
{
  if (mReadOnly) return Fail(kReadOnly);
  // Must come before mTableMutex: BeginChange may take mCommitMutex, and Save takes mTableMutex
  // while holding it, so the reverse order could deadlock.
  if (RecordStatus r = BeginChange(); !r) return Fail(r.error());
  std::lock_guard lock(mTableMutex);
  RecordResult<uint64_t> head = AllocateHeadPage();
  if (!head) {
    NoteWriteFailure();
    return Fail(head.error());
  }
  const uint64_t id = mNextRecordId++;
  mRecordTable[id] = *head;
  return id;
}

RecordStatus RecordFile::CreateRecord(uint64_t id)
{
  if (mReadOnly) return Fail(kReadOnly);
  if (id == kNoPage) return Fail("Invalid record id");
  if (RecordStatus r = BeginChange(); !r) return r;
  std::lock_guard lock(mTableMutex);
  if (mRecordTable.count(id)) return Fail("Record already exists");
  RecordResult<uint64_t> head = AllocateHeadPage();
  if (!head) {
    NoteWriteFailure();
    return Fail(head.error());
  }
  mRecordTable[id] = *head;
  // Keeps the counter above each id in the table, so CreateNewRecord cannot hand out a used one:
  // creating id 10 while the counter is 4 moves it to 11.
  mNextRecordId = std::max(mNextRecordId, id + 1);
  return {};
}

RecordStatus RecordFile::DeleteRecord(uint64_t id)
{
  if (mReadOnly) return Fail(kReadOnly);
  if (RecordStatus r = BeginChange(); !r) return r;
  uint64_t head = kNoPage;
  {
    std::lock_guard lock(mTableMutex);
    auto it = mRecordTable.find(id);
    if (it == mRecordTable.end()) return Fail("No such record");
    head = it->second;
    mRecordTable.erase(it);
  }
  // The id is already out of the table, so the record is gone even if freeing its pages fails; the
  // noted failure then makes later saves fail.
  RecordStatus r = FreePageChain(head);
  if (!r) NoteWriteFailure();
  return r;
}

std::vector<uint64_t> RecordFile::ListRecords()
{
  std::lock_guard lock(mTableMutex);
  std::vector<uint64_t> ids;
  ids.reserve(mRecordTable.size());
  for (const auto& [id, head] : mRecordTable) ids.push_back(id);
  return ids;
}

std::unique_ptr<RecordReader> RecordFile::OpenReader(uint64_t id)
{
  return std::make_unique<RecordFileReader>(*this, HeadOf(id));
}

std::unique_ptr<RecordWriter> RecordFile::OpenWriter(uint64_t id)
{
  return std::make_unique<RecordFileWriter>(*this, HeadOf(id));
}

// Has to succeed before any page is changed. The first call after a save invalidates the header on
// disk; later ones return at once.
RecordStatus RecordFile::BeginChange()
{
  // The acquire load pairs with the release store below: a thread that sees true knows the invalid
  // header has been synced.
  if (mTemporary || mChanging.load(std::memory_order_acquire)) return {};
  std::lock_guard lock(mCommitMutex);
  if (mChanging.load(std::memory_order_relaxed)) return {};
  // The saved header goes before any saved page may change, and reaches the
  // disk first: the pages written after it are not ordered among themselves.
  uint8_t header[kRecordFileHeaderSize];
  PutHeader(header, 0, kNoPage);
  std::unique_ptr<FileAccessStream> s = AcquireStream();
  const bool written = s->Seek(0, 0) == 0 && s->Write(header, sizeof header);
  const bool synced = written && s->Sync() == 0;
  // Taken before ReleaseStream, whose flush and seek may change errno.
  const int error = errno;
  ReleaseStream(std::move(s));
  if (!synced) {
    // The change is refused, but a caller that goes on without it (a page
    // left out of its index) must not see a later save succeed.
    NoteWriteFailure();
    return Fail(std::string("Can't write into file (") + (written ? "sync: " : "") + std::strerror(error) + ")");
  }
  mChanging.store(true, std::memory_order_release);
  return {};
}

// Writes the id table into the record at page 0, then the header that makes the file valid again.
// A temporary or read-only file reports success without writing.
RecordStatus RecordFile::Save()
{
  if (mTemporary || mReadOnly || !mInitialised) return {};
  std::lock_guard lock(mCommitMutex);
  if (mWriteFailed.load()) return Fail("Can't write into file (a write failed since the last save)");
  // Besides skipping needless work, this guarantees mChanging is set below. The writer calls
  // BeginChange, which would otherwise lock mCommitMutex a second time on this thread.
  if (!mChanging.load()) return {};
  std::vector<uint8_t> bytes;
  auto put = [&bytes](uint64_t v) {
    for (int i = 0; i < 8; ++i) bytes.push_back(uint8_t(v >> (8 * i)));
  };
  {
    std::lock_guard table(mTableMutex);
    // The count comes first, then 16 bytes per record: 300 records make 8 + 4800 = 4808 bytes,
    // which fill one page and part of a second.
    put(mRecordTable.size());
    for (const auto& [id, head] : mRecordTable) put(id), put(head);
  }
  {
    RecordFileWriter writer(*this, 0);
    if (RecordStatus r = writer.Write(bytes.data(), bytes.size()); !r) return r;
    if (RecordStatus r = writer.Close(); !r) return r;
  }
  uint8_t header[kRecordFileHeaderSize];
  // Read only after the writer has closed, since storing the table may itself allocate or free
  // pages.
  PutHeader(header, mPageCount.load(), GetFirstEmptyPage());
  std::unique_ptr<FileAccessStream> s = AcquireStream();
  // Every page before the header that names them.
  const char* step = "sync";
  bool ok = s->Sync() == 0;
  if (ok) step = "header", ok = s->Seek(0, 0) == 0 && s->Write(header, sizeof header);
  if (ok) step = "sync", ok = s->Sync() == 0;
  const int error = errno;
  ReleaseStream(std::move(s));
  if (!ok) {
    NoteWriteFailure();
    return Fail(std::string("Can't write into file (") + step + ": " + std::strerror(error) + ")");
  }
  mChanging.store(false);
  return {};
}

RecordResult<std::unique_ptr<RecordFile>> RecordFile::Create(const std::string& path, bool temporary,
                                                             FileAccess& fileAccess)
{
  // A temporary file may take over the empty file that claimed its name
  // (FileAccess::MakeTempPath); anything else that exists is refused.
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path does not count as the claimed
  // file.
  const bool claimed = temporary && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0;
  if (fileAccess.Exists(path) && !claimed) return Fail("File " + path + " already exists");
  std::unique_ptr<RecordFile> file(new RecordFile(fileAccess, path, temporary, false));
  file->mMainFile = fileAccess.OpenFile(path, true, temporary);
  FileAccessStream& s = *file->mMainFile;
  // The header of no pages: a new file is refused when opened until it is saved.
  uint8_t header[kRecordFileHeaderSize];
  PutHeader(header, 0, kNoPage);
  // Marks the new file as changed, so BeginChange need not write the header again and the first
  // Save is not skipped.
  file->mChanging = true;
  const bool written = s.Seek(0, 0) == 0 && s.Write(header, sizeof header);
  // The first page allocated in a new file is page 0, the fixed head of the id table that Save and
  // Open use.
  if (!written || !file->AllocateHeadPage()) return Fail("Can't write into file");
  file->mInitialised = true;
  return file;
}

// Opens a saved file read-only, so creating, deleting and writing records are refused. The header
// is checked against the file size before any page is followed.
RecordResult<std::unique_ptr<RecordFile>> RecordFile::Open(const std::string& path, FileAccess& fileAccess)
{
  if (!fileAccess.Exists(path)) return Fail("Cannot open " + path);
  std::unique_ptr<RecordFile> file(new RecordFile(fileAccess, path, false, true));
  file->mMainFile = fileAccess.OpenFileReadOnly(path);
  FileAccessStream& s = *file->mMainFile;
  if (!s.IsOpen()) return Fail("Cannot open " + path);
  char magic[4] = {};
  if (!s.Read(magic, 4) || std::memcmp(magic, kMagic, 4) != 0) return Fail("Invalid .kedb file (wrong magic number)");
  uint8_t v[4] = {};
  if (!s.Read(v, 4)) return Fail("Invalid .kedb file (wrong magic number)");
  const uint32_t version = uint32_t(v[0]) | uint32_t(v[1]) << 8 | uint32_t(v[2]) << 16 | uint32_t(v[3]) << 24;
  if (version != kVersion)
    return Fail("Incompatible verison of .kedb file (file is version " + std::to_string(version) +
                ", I work with version 1)");
  uint64_t count = 0, firstEmpty = 0;
  if (!ReadU64(s, 8, count) || !ReadU64(s, 16, firstEmpty))
    return Fail("Corrupted .kedb file (file size doesn't match number of pages)");
  if (firstEmpty != kNoPage && firstEmpty >= count)
    return Fail("Corrupted .kedb file (invalid first empty page pointer)");
  // The limit is tested first so that PageOffset cannot overflow on a huge count. Three pages
  // require a size of exactly 24 + 3 x 4096 = 12312 bytes.
  if (count > kMaxPageCount || s.Seek(0, 2) != 0 || s.Tell() != PageOffset(count))
    return Fail("Corrupted .kedb file (file size doesn't match number of pages)");
  file->mPageCount = count;
  file->mFirstEmptyPage = firstEmpty;

  const std::string prefix = "Corrupted .kedb file (in record Id mapping chain: ";
  RecordFileReader reader(*file, 0);
  uint64_t entries = 0;
  if (RecordStatus r = reader.Read(&entries, 8); !r) return Fail(prefix + r.error() + ")");
  std::unordered_set<uint64_t> heads;
  for (uint64_t i = 0; i < entries; ++i) {
    uint64_t pair[2];
    // Each entry is 16 bytes of the mapping record: a hostile count ends at
    // the record's end rather than sizing anything.
    if (RecordStatus r = reader.Read(pair, 16); !r) return Fail(prefix + r.error() + ")");
    const uint64_t id = le64toh(pair[0]), head = le64toh(pair[1]);
    // Page 0 holds this table, so no record may start there. The set below keeps two ids from
    // sharing a chain, where writing or deleting one would damage the other.
    if (head == 0 || head >= count) return Fail(prefix + "invalid head page Id)");
    if (!heads.insert(head).second) return Fail(prefix + "two records start at the same page)");
    if (id == kNoPage) return Fail(prefix + "invalid record Id)");
    file->mRecordTable[id] = head;
    file->mNextRecordId = std::max(file->mNextRecordId, id + 1);
  }
  file->mInitialised = true;
  return file;
}

} // namespace ke::database
