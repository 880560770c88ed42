// A record storage over an opened ".kedb" file that never changes it: the
// file is the read-only base, and every created, rewritten or deleted record
// goes to a temporary record file that is deleted when the storage closes.
#pragma once

#include "FileAccess.h"
#include "RecordStorage.h"

#include <mutex>
#include <unordered_map>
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
  // The base never changes and the diff goes when the storage closes.
  RecordStatus Save() override { return {}; }

private:
  DiffRecordStorage(std::unique_ptr<IRecordStorage> base, std::unique_ptr<IRecordStorage> diff);
  static constexpr uint8_t kExists = 1, kInDiff = 2;
  bool Has(uint64_t id, uint8_t bit) const
  {
    auto it = mState.find(id);
    return it != mState.end() && (it->second & bit);
  }
  RecordStatus CreateInDiff(uint64_t id);

  std::unique_ptr<IRecordStorage> mBase;
  std::unique_ptr<IRecordStorage> mDiff;
  std::mutex mMutex;
  // Exists and in-diff bits per id. Ids of a file from outside may be sparse
  // and huge, so they key a map rather than index bit vectors; new ids follow
  // the highest one.
  std::unordered_map<uint64_t, uint8_t> mState;
  uint64_t mNextId = 0;
};

} // namespace ke::database
