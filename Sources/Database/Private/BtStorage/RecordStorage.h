// Record storages: numbered variable-length byte records that the paged BT
// storage and the layer manager keep their pages and headers in. RecordFile
// (a ".kedb" paged file) and DiffRecordStorage implement this.
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ke::database {

template<typename T>
using RecordResult = tl::expected<T, std::string>;
using RecordStatus = tl::expected<void, std::string>;

class RecordReader
{
public:
  virtual ~RecordReader() = default;
  virtual RecordStatus Read(void* buffer, uint64_t size) = 0;
  virtual RecordStatus Close() = 0;
  // Bytes of the record not read yet (0 once the reader has failed), so that
  // readers of stored counts can bound them by what is really there.
  virtual uint64_t GetRemaining() const = 0;
};

// Replaces the record's whole content; the destructor closes it.
class RecordWriter
{
public:
  virtual ~RecordWriter() = default;
  virtual RecordStatus Write(const void* buffer, uint64_t size) = 0;
  virtual RecordStatus Close() = 0;
};

class IRecordStorage
{
public:
  virtual ~IRecordStorage() = default;
  virtual RecordResult<uint64_t> CreateNewRecord() = 0;
  virtual RecordStatus CreateRecord(uint64_t id) = 0;
  virtual RecordStatus DeleteRecord(uint64_t id) = 0;
  virtual std::vector<uint64_t> ListRecords() = 0;
  // Never null; for an id without a record the reader or writer fails on use.
  virtual std::unique_ptr<RecordReader> OpenReader(uint64_t id) = 0;
  virtual std::unique_ptr<RecordWriter> OpenWriter(uint64_t id) = 0;
  // Makes every change so far durable in a storage that is kept; storages
  // that keep nothing succeed at once.
  virtual RecordStatus Save() = 0;
};

} // namespace ke::database
