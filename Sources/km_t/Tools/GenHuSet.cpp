// km_gen_huset <output path> [-v]: generates the HU direction set and writes
// it as the set file. The shipped file is Data/Materials/Data/hu_set64k.dat;
// regenerate it only together with all data made with it.
#include "tSampleAttrImpl.h"

#include "TLogStream.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

void PrintToStdout(const char* text) { std::fputs(text, stdout); }

} // namespace

int main(int argc, char** argv)
{
  if (argc < 2 || argc > 3 || (argc == 3 && std::strcmp(argv[2], "-v") != 0)) {
    std::fprintf(stderr, "usage: km_gen_huset <output path> [-v]\n");
    return 2;
  }
  const uint32_t flags = argc == 3 ? 1u : 0u;
  gLog.mConsoleWriter = &PrintToStdout;
  auto table = std::make_unique<uint32_t[]>(KE_SAMPLE_ATTR::_HUSet::kWordCount);
  KE_SAMPLE_ATTR::GenerateHUSet(table.get(), flags);
  KE_SAMPLE_ATTR::HUSetState state(table.get());
  if (state.SaveToFile(argv[1]) != 0) return 1;
  std::printf("HU set written to %s\n", argv[1]);
  return 0;
}
