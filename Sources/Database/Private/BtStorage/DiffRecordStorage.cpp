/*
 * Lays a writable record set over a base file by routing each call through a per-id state of
 * exists and in-diff bits. The ids found in the base seed that state, and creating, deleting or
 * first rewriting a record sets its in-diff bit, after which reads and writes of that id go to the
 * diff. One mutex guards the state and the choice of side, but is released before the returned
 * reader or writer is used.
 */
#include "DiffRecordStorage.h"

#include "RecordFile.h"

#include <algorithm>

namespace ke::database {

namespace {

// OpenWriter has no status to return, so its failure surfaces at the first Write or Close.
class FailedWriter final : public RecordWriter
{
public:
  RecordStatus Write(const void*, uint64_t) override { return tl::unexpected(std::string("Invalid record id")); }
  RecordStatus Close() override { return tl::unexpected(std::string("Invalid record id")); }
};

} // namespace

RecordResult<std::unique_ptr<DiffRecordStorage>> DiffRecordStorage::Create(const std::string& path,
                                                                           FileAccess& fileAccess)
{
  auto base = RecordFile::Open(path, fileAccess);
  if (!base) return tl::unexpected(base.error());
  const std::string tempPath = fileAccess.MakeTempPath("");
  if (tempPath.empty())
    return tl::unexpected(std::string("Failed to create temporary diff storage: no temporary file name"));
  auto diff = RecordFile::Create(tempPath, true, fileAccess);
  if (!diff) {
    // MakeTempPath has already created the file, so it would be left behind here.
    fileAccess.Remove(tempPath);
    return tl::unexpected("Failed to create temporary diff storage: " + diff.error());
  }
  return std::unique_ptr<DiffRecordStorage>(new DiffRecordStorage(std::move(*base), std::move(*diff)));
}

DiffRecordStorage::DiffRecordStorage(std::unique_ptr<IRecordStorage> base, std::unique_ptr<IRecordStorage> diff)
  : mBase(std::move(base)), mDiff(std::move(diff))
{
  for (uint64_t id : mBase->ListRecords()) {
    mState[id] = kExists;
    // Base ids 3 and 7 give 8 as the first new id; deletions never lower it.
    mNextId = std::max(mNextId, id + 1);
  }
}

DiffRecordStorage::~DiffRecordStorage()
{
  mDiff.reset();
  mBase.reset();
}

// The caller holds mMutex. The state changes only once the diff has accepted the record.
RecordStatus DiffRecordStorage::CreateInDiff(uint64_t id)
{
  if (id == kNoPage) return tl::unexpected(std::string("Invalid record id"));
  RecordStatus r = mDiff->CreateRecord(id);
  if (!r) return r;
  mState[id] = kExists | kInDiff;
  mNextId = std::max(mNextId, id + 1);
  return {};
}

RecordResult<uint64_t> DiffRecordStorage::CreateNewRecord()
{
  std::lock_guard lock(mMutex);
  const uint64_t id = mNextId;
  if (RecordStatus r = CreateInDiff(id); !r) return tl::unexpected(r.error());
  return id;
}

RecordStatus DiffRecordStorage::CreateRecord(uint64_t id)
{
  std::lock_guard lock(mMutex);
  if (Has(id, kExists)) return tl::unexpected(std::string("Record already exists"));
  // A record deleted from the diff earlier leaves nothing there to collide with.
  return CreateInDiff(id);
}

RecordStatus DiffRecordStorage::DeleteRecord(uint64_t id)
{
  std::lock_guard lock(mMutex);
  if (!Has(id, kExists)) return tl::unexpected(std::string("No such record"));
  uint8_t& state = mState[id];
  // Read before the state is overwritten: a record held only by the base has nothing to delete in
  // the diff.
  const bool inDiff = state & kInDiff;
  // The in-diff bit stays: reads go to the diff, which has no such record.
  state = kInDiff;
  if (inDiff) return mDiff->DeleteRecord(id);
  return {};
}

std::vector<uint64_t> DiffRecordStorage::ListRecords()
{
  std::lock_guard lock(mMutex);
  std::vector<uint64_t> ids;
  for (auto [id, state] : mState)
    if (state & kExists) ids.push_back(id);
  // The map's order is unspecified.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::unique_ptr<RecordReader> DiffRecordStorage::OpenReader(uint64_t id)
{
  std::lock_guard lock(mMutex);
  return Has(id, kInDiff) ? mDiff->OpenReader(id) : mBase->OpenReader(id);
}

std::unique_ptr<RecordWriter> DiffRecordStorage::OpenWriter(uint64_t id)
{
  std::lock_guard lock(mMutex);
  // First rewrite of a base record: its old bytes are not copied into the diff.
  if (Has(id, kExists) && !Has(id, kInDiff)) {
    mState[id] |= kInDiff;
    if (!mDiff->CreateRecord(id)) return std::make_unique<FailedWriter>();
  }
  return mDiff->OpenWriter(id);
}

} // namespace ke::database
