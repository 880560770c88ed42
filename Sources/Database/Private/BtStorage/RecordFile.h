// The ".kedb" paged record file: a 24-byte header, then 4096-byte pages, each
// a 16-byte header (link word, next page) and 4080 payload bytes. A record is
// a chain of pages from its head page; page 0 heads the id-to-head-page
// mapping; empty pages form a doubly linked list. Files made here are
// temporary swap files, deleted when closed, or kept files that Save makes
// durable; an existing file is opened only as a read-only base and is never
// written.
//
// A kept file's header holds its page count only while the file is saved: the
// first change after a save first writes (and syncs) a header of no pages, so
// a file cut short while it changes is refused when opened, and Save syncs the
// pages before it writes the real header. Opened again, a kept file holds the
// state of its last save or is refused; it never loads a mix of two states.
#pragma once

#include "FileAccess.h"
#include "RecordStorage.h"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace ke::database {

inline constexpr uint64_t kNoPage = 0xFFFFFFFFFFFFFFFFull;
inline constexpr uint64_t kRecordPageSize = 4096;
inline constexpr uint64_t kRecordPagePayload = 4080;
inline constexpr uint64_t kRecordFileHeaderSize = 24;

class RecordFile final : public IRecordStorage
{
public:
  static RecordResult<std::unique_ptr<RecordFile>> Create(const std::string& path, bool temporary,
                                                          FileAccess& fileAccess);
  // Read-only: every change fails with "Read-only .kedb file" and nothing is
  // written back at close, so read-only files and mounts load unchanged.
  static RecordResult<std::unique_ptr<RecordFile>> Open(const std::string& path, FileAccess& fileAccess);
  ~RecordFile() override;

  RecordResult<uint64_t> CreateNewRecord() override;
  RecordStatus CreateRecord(uint64_t id) override;
  RecordStatus DeleteRecord(uint64_t id) override;
  std::vector<uint64_t> ListRecords() override;
  std::unique_ptr<RecordReader> OpenReader(uint64_t id) override;
  std::unique_ptr<RecordWriter> OpenWriter(uint64_t id) override;
  // Kept files: writes the record map, syncs, writes the header, syncs. Fails
  // (and keeps the file refused when opened) once any change failed since the
  // last save. Nothing to do for temporary and read-only files, or when
  // nothing changed. Not to be called while records are being changed.
  RecordStatus Save() override;

  uint64_t GetPageCount() const { return mPageCount.load(); }
  uint64_t GetFirstEmptyPage() const;

private:
  RecordFile(FileAccess& fileAccess, std::string path, bool temporary, bool readOnly);

  std::unique_ptr<FileAccessStream> AcquireStream();
  void ReleaseStream(std::unique_ptr<FileAccessStream> stream);
  RecordResult<uint64_t> AllocatePage();
  RecordResult<uint64_t> AllocateHeadPage();
  RecordStatus FreePageChain(uint64_t first);
  uint64_t HeadOf(uint64_t id);
  // Before the first write after a save: the header of no pages, synced.
  RecordStatus BeginChange();
  // The file no longer matches any saved state: Save must not claim one.
  void NoteWriteFailure() { mWriteFailed.store(true); }

  FileAccess& mFileAccess;
  std::string mPath;
  std::unique_ptr<FileAccessStream> mMainFile;
  std::vector<std::unique_ptr<FileAccessStream>> mStreamPool;
  std::mutex mPoolMutex;
  std::atomic<uint64_t> mPageCount{0};
  uint64_t mFirstEmptyPage = kNoPage;
  mutable std::mutex mPageMutex;
  bool mTemporary = false;
  bool mReadOnly = false;
  bool mInitialised = false;
  // Kept files: changed since the last save (the header on disk has no
  // pages); guarded by mCommitMutex when it turns on or off.
  std::atomic<bool> mChanging{false};
  std::atomic<bool> mWriteFailed{false};
  std::mutex mCommitMutex;
  // Ids are sparse in a hostile file, so the table is a map, not a vector
  // indexed by id; the next new id still follows the highest id ever held.
  std::map<uint64_t, uint64_t> mRecordTable;
  uint64_t mNextRecordId = 0;
  std::mutex mTableMutex;

  friend class RecordFileReader;
  friend class RecordFileWriter;
};

} // namespace ke::database
