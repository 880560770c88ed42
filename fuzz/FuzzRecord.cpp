// Record reader (ke::XFile): the input is a buffer that a stream of operations reads, as
// the serialisers do: each operation takes one byte of the buffer to choose the next read.
// Every read either yields its bytes or throws the load-failure text; none reads outside
// the buffer or sizes anything from a length it cannot hold.
#include "FuzzCommon.h"

#include "Core/XFile.h"

#include <stdexcept>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::XFile file(data, size);
  (void)ke::XFile::IsXFileData(std::string_view(file.data));
  try {
    while (file.Remaining() > 0) {
      const uint64_t before = file.readPos;
      switch (file.ReadU8() % 9) {
        case 0: {
          if (!file.ReadHeader()) return 0;
          break;
        }
        case 1: {
          std::string s;
          file.ReadString(s);
          ke::XFile back;
          back.WriteString(s);
          ke::fuzz::Require(back.data.size() <= file.readPos - before, "a string is written back in at most its bytes");
          break;
        }
        case 2: {
          std::vector<std::string> list;
          file.LoadStringVector(list);
          break;
        }
        case 3: {
          std::string bytes;
          file.ReadBytes(bytes);
          break;
        }
        case 4: {
          const uint16_t type = file.ReadU16();
          (void)file.LoadTypeVer(type, 3);
          break;
        }
        case 5: {
          std::string block;
          file.ReadBytes(block);
          ke::XFile out;
          if (ke::XFile::DecompressZstd(block, out)) {
            ke::XFile packed;
            ke::fuzz::Require(ke::XFile::CompressZstd(out.data, packed, 1), "decompressed bytes compress");
            ke::XFile unpacked;
            ke::fuzz::Require(ke::XFile::DecompressZstd(packed.data, unpacked) && unpacked.data == out.data,
                              "a zstd round trip gives the same bytes");
          }
          break;
        }
        case 6: (void)file.ReadU64(); break;
        case 7: {
          file.PatchU32(file.ReadU16(), 0xFFFFFFFFu);
          file.PatchU16(file.ReadU16(), 0xFFFFu);
          break;
        }
        default: {
          float f;
          file.ReadRaw4(f);
          break;
        }
      }
      ke::fuzz::Require(file.readPos <= file.data.size(), "reads stay inside the buffer");
    }
  } catch (const std::runtime_error&) {
  }
  return 0;
}
