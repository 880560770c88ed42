// A record storage over an opened ".kedb" file that never changes it: the
// file is the read-only base, and every created, rewritten or deleted record
// goes to a temporary record file that is deleted when the storage closes.
#pragma once

#include "FileAccess.h"
#include "RecordStorage.h"

#include <mutex>
#include <vector>

namespace ke::database {

class DiffRecordStorage final : public IRecordStorage
{
public:
  static RecordResult<std::unique_ptr<DiffRecordStorage>> Create(const std::string& path, FileAccess& fileAccess);
  ~DiffRecordStorage() override;

  RecordResult<uint64_t> CreateNewRecord() override;
  RecordStatus CreateRecord(uint64_t id) override;
  RecordStatus DeleteRecord(uint64_t id) override;
  std::vector<uint64_t> ListRecords() override;
  std::unique_ptr<RecordReader> OpenReader(uint64_t id) override;
  std::unique_ptr<RecordWriter> OpenWriter(uint64_t id) override;

private:
  DiffRecordStorage(std::unique_ptr<IRecordStorage> base, std::unique_ptr<IRecordStorage> diff);
  bool InDiff(uint64_t id) const { return id < mInDiff.size() && mInDiff[id]; }
  bool Exists(uint64_t id) const { return id < mExists.size() && mExists[id]; }
  RecordStatus CreateInDiff(uint64_t id);

  std::unique_ptr<IRecordStorage> mBase;
  std::unique_ptr<IRecordStorage> mDiff;
  std::mutex mMutex;
  std::vector<bool> mInDiff;
  std::vector<bool> mExists;
};

} // namespace ke::database
