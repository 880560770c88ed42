// The seed manifest ".seeded" as the server reads it (ke::studio::ParseSeedManifest): any
// text reads without failing, and what it read is written as a manifest that reads back
// to the same entries, sorted, one 16-digit hash per line.
#include "FuzzCommon.h"

#include "Studio/Server/ServerSceneFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const ke::studio::SeedManifest read = ke::studio::ParseSeedManifest(ke::fuzz::Text(data, size));
  const std::string written = ke::studio::FormatSeedManifest(read);
  ke::fuzz::Require(ke::studio::ParseSeedManifest(written) == read, "a written manifest reads back the same");
  size_t lines = 0;
  for (const char c : written) lines += c == '\n' ? 1 : 0;
  ke::fuzz::Require(lines == read.size(), "one line per entry");
  for (const auto& [relative, hash] : read)
    ke::fuzz::Require(!relative.empty() && relative.find('\t') == std::string::npos &&
                        relative.find('\n') == std::string::npos,
                      "a relative path holds no TAB or LF");
  return 0;
}
