// Paged record file (".kedb", ke::database::RecordFile): the input is the whole file.
// Opening either refuses it with its text or yields a record table; every record is
// then read to its end, and no chain, count or length in the file may make the reader
// loop, read outside the file or size anything from it.
#include "FuzzCommon.h"

#include "Database/Private/BtStorage/RecordFile.h"

#include <cstdio>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  using namespace ke::database;
  FileAccess& fa = FileAccess::Get();
  const std::string path = fa.MakeTempPath("");
  if (path.empty()) return 0;
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  {
    auto file = RecordFile::Open(path, fa);
    if (file) {
      std::vector<uint8_t> buffer(4096);
      for (uint64_t id : (*file)->ListRecords()) {
        auto reader = (*file)->OpenReader(id);
        // A record can be no longer than the file's payloads.
        for (uint64_t read = 0; reader->Read(buffer.data(), buffer.size()); read += buffer.size())
          ke::fuzz::Require(read <= size, "a record reads no more than the file holds");
      }
    }
  }
  fa.Remove(path);
  return 0;
}
