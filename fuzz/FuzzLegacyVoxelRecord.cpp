// The legacy static voxel data rewrite of a scene file's text
// (ke::studio::RewriteLegacyStaticVoxelData), the first byte choosing the resolver: none,
// an id for every name, or an id for names of even length (other answers malformed).
// Without an id the text stays byte for byte; every record found is either upgraded or
// left alone; a second pass over the output with the same resolver changes nothing.
#include "FuzzCommon.h"

#include "Studio/Server/ServerSceneFiles.h"

#include <algorithm>

namespace {

size_t CountStarts(const std::string& text)
{
  size_t n = 0;
  for (size_t at = text.find(ke::studio::kLegacyStaticRecordStart); at != std::string::npos;
       at = text.find(ke::studio::kLegacyStaticRecordStart, at + 1))
    ++n;
  return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  const std::string text = ke::fuzz::Text(data + 1, size - 1);
  const ke::studio::LegacyVoxelResolver resolver = [mode](const std::string& name) -> std::string {
    if (mode == 0) return {};
    if (mode == 1 || name.size() % 2 == 0) return "0123456789abcdef0123456789abcdef";
    return "0123456789ABCDEF"; // refused: wrong length and case
  };

  const ke::studio::LegacyRewriteResult none = ke::studio::RewriteLegacyStaticVoxelData(text, nullptr);
  ke::fuzz::Require(none.text == text && none.upgraded.empty(), "without ids the text is unchanged");

  const ke::studio::LegacyRewriteResult first = ke::studio::RewriteLegacyStaticVoxelData(text, resolver);
  ke::fuzz::Require(first.upgraded.size() + first.leftAlone.size() == none.leftAlone.size(),
                    "every record found is upgraded or left alone");
  // A record's text may hold further starts before its first "</v>"; they go with it.
  ke::fuzz::Require(CountStarts(first.text) + first.upgraded.size() <= CountStarts(text),
                    "each upgrade removes at least its own record start");
  for (const auto& [name, id] : first.upgraded) {
    ke::fuzz::Require(!name.empty() && name.find_first_of("/\\") == std::string::npos &&
                        name.find("..") == std::string::npos,
                      "only plain names are upgraded");
    ke::fuzz::Require(id.size() == 32, "ids are 32 characters");
  }
  const ke::studio::LegacyRewriteResult second = ke::studio::RewriteLegacyStaticVoxelData(first.text, resolver);
  ke::fuzz::Require(second.text == first.text && second.upgraded.empty(), "a second pass changes nothing");
  return 0;
}
