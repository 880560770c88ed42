#include "DiffRecordStorage.h"

#include "RecordFile.h"

#include <algorithm>

namespace ke::database {

namespace {

// Record ids index the bit vectors, so an id from a hostile base must not
// size them: ids beyond this are refused (RecordFile keeps a map instead).
constexpr uint64_t kMaxDiffRecordId = uint64_t(1) << 32;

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
  for (uint64_t id : (*base)->ListRecords())
    if (id >= kMaxDiffRecordId)
      return tl::unexpected("Corrupted .kedb file (record id " + std::to_string(id) + " out of range)");
  const std::string tempPath = fileAccess.MakeTempPath("");
  if (tempPath.empty())
    return tl::unexpected(std::string("Failed to create temporary diff storage: no temporary file name"));
  // MakeTempPath claims the name by creating the file; the record file wants
  // to create it itself, through the same name.
  fileAccess.Remove(tempPath);
  auto diff = RecordFile::Create(tempPath, true, fileAccess);
  if (!diff) return tl::unexpected("Failed to create temporary diff storage: " + diff.error());
  return std::unique_ptr<DiffRecordStorage>(new DiffRecordStorage(std::move(*base), std::move(*diff)));
}

DiffRecordStorage::DiffRecordStorage(std::unique_ptr<IRecordStorage> base, std::unique_ptr<IRecordStorage> diff)
  : mBase(std::move(base)), mDiff(std::move(diff))
{
  for (uint64_t id : mBase->ListRecords()) {
    if (id >= mExists.size()) mExists.resize(id + 1, false);
    mExists[id] = true;
  }
  mInDiff.assign(mExists.size(), false);
}

DiffRecordStorage::~DiffRecordStorage()
{
  mDiff.reset();
  mBase.reset();
}

RecordStatus DiffRecordStorage::CreateInDiff(uint64_t id)
{
  if (id >= kMaxDiffRecordId) return tl::unexpected(std::string("Invalid record id"));
  RecordStatus r = mDiff->CreateRecord(id);
  if (!r) return r;
  if (id >= mExists.size()) {
    mExists.resize(id + 1, false);
    mInDiff.resize(id + 1, false);
  }
  mExists[id] = true;
  mInDiff[id] = true;
  return {};
}

RecordResult<uint64_t> DiffRecordStorage::CreateNewRecord()
{
  std::lock_guard lock(mMutex);
  const uint64_t id = mExists.size();
  if (RecordStatus r = CreateInDiff(id); !r) return tl::unexpected(r.error());
  return id;
}

RecordStatus DiffRecordStorage::CreateRecord(uint64_t id)
{
  std::lock_guard lock(mMutex);
  if (Exists(id)) return tl::unexpected(std::string("Record already exists"));
  // A record deleted from the diff earlier leaves nothing there to collide with.
  return CreateInDiff(id);
}

RecordStatus DiffRecordStorage::DeleteRecord(uint64_t id)
{
  std::lock_guard lock(mMutex);
  if (!Exists(id)) return tl::unexpected(std::string("No such record"));
  mExists[id] = false;
  if (mInDiff[id]) return mDiff->DeleteRecord(id);
  mInDiff[id] = true;
  return {};
}

std::vector<uint64_t> DiffRecordStorage::ListRecords()
{
  std::lock_guard lock(mMutex);
  std::vector<uint64_t> ids;
  for (uint64_t id = 0; id < mExists.size(); ++id)
    if (mExists[id]) ids.push_back(id);
  return ids;
}

std::unique_ptr<RecordReader> DiffRecordStorage::OpenReader(uint64_t id)
{
  std::lock_guard lock(mMutex);
  return InDiff(id) ? mDiff->OpenReader(id) : mBase->OpenReader(id);
}

std::unique_ptr<RecordWriter> DiffRecordStorage::OpenWriter(uint64_t id)
{
  std::lock_guard lock(mMutex);
  if (Exists(id) && !InDiff(id)) {
    mInDiff[id] = true;
    if (!mDiff->CreateRecord(id)) return std::make_unique<FailedWriter>();
  }
  return mDiff->OpenWriter(id);
}

} // namespace ke::database
