// The server's file work on a plexa that needs no server object: seeding the plexa's
// overridable copies from the stock folders (ServerSeeding.cpp) and the text rewrite of
// legacy static voxel data records in scene files (ServerLegacyUpgrade.cpp). Both read
// files that travel with plexas, so their readers take any bytes.
#pragma once

#include "Core/File/FilePath.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ke::studio {

// --- Seeding ---

// FNV-1a, 64-bit prime, with the project's own offset basis: a manifest written by one
// build is read by the next, so the basis never changes.
inline constexpr uint64_t kSeedHashOffsetBasis = 0x6b656c7661736565ull;
uint64_t SeedContentHash(std::string_view bytes);

using SeedManifest = std::map<std::string, uint64_t>;
inline constexpr const char* kSeedManifestName = ".seeded";
// Lines "R<TAB>hash"; LF or CR LF; lines without a TAB, or starting with one, ignored;
// a later line for the same R wins.
SeedManifest ParseSeedManifest(std::string_view text);
std::string FormatSeedManifest(const SeedManifest& manifest);

// Last-write seconds of a file (only equality matters); -1 when unreadable.
int64_t LastWriteSeconds(const FilePath& path);

// Gives plexaFolder its own copies of stockFolder's files (all when extensionFilter is
// empty, else those whose lower-case extension is it), refreshing the unedited ones and
// keeping the maker's edits; ".seeded" records each copy's hash. Returns the paths written.
std::vector<std::string> SeedPlexaCopies(const FilePath& stockFolder, const FilePath& plexaFolder,
                                         const std::string& label, const std::string& extensionFilter);

// --- Legacy static voxel data ---

inline constexpr std::string_view kLegacyStaticRecordStart = "<v type=\"StaticVoxelData\">";

struct LegacyRewriteResult {
  std::string text;
  std::vector<std::pair<std::string, std::string>> upgraded; // legacy name, asset id
  std::vector<std::string> leftAlone;                        // names, possibly empty
};

using LegacyVoxelResolver = std::function<std::string(const std::string& name)>;

bool ParseLegacyStaticVoxelDataRecord(std::string_view recordText, std::string& name, std::string& active);
LegacyRewriteResult RewriteLegacyStaticVoxelData(std::string_view text, const LegacyVoxelResolver& resolver);
// The asset id in "<voxelsFolder>/<name>.qva" when it is 32 lower-case hex digits, else empty.
std::string ResolveLegacyVoxelId(const FilePath& voxelsFolder, const std::string& name);

// Replaces a scene file's text; the default replaces it atomically.
using SceneTextWriter = std::function<bool(const FilePath& path, std::string_view text)>;
// Rewrites the legacy records of every scene file below plexaFolder/"Scenes" (8 levels).
void UpgradeLegacyStaticVoxelData(const FilePath& plexaFolder, const SceneTextWriter& writer = {});

} // namespace ke::studio
