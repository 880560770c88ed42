// The asset and script-metadata members of the engine script table (KE.h): browsing the
// asset database, paths inside the plexa folder, textures, thumbnails and built-in
// materials, what an image can be used for, and a script asset's metadata merged with the
// script's own declaration of its variables. KE::LuaReg binds them at their place in the
// table; the helpers are here for the tests and the benchmark.
#pragma once

#include "Core/Guid.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace ke {
class Asset;
class KEAny;
namespace lb {
template <typename T>
class Usertype;
}
namespace scene {
class VarTable;
}
} // namespace ke

namespace ke::studio {

class KE;

// Name order without regard to ASCII case (tolower on each byte); a prefix sorts first.
bool CompareAssetNamesNoCase(const std::shared_ptr<Asset>& a, const std::shared_ptr<Asset>& b);

// An asset id as scripts write it: an optional "{", then 32 hex digits in either case with
// any "-" between them (high half first). Anything else gives the zero id.
Guid ParseGuidText(std::string_view text);

// Which of a source's assets a folder listing shows: live, outside the thumbnails folder,
// below the prefix and, unless recursive, directly in it.
struct AssetFolderFilter
{
  std::string prefix; // "" or ending in '/'
  bool recursive = false;
  bool operator()(const Asset& asset) const;
};

struct FilteredAssets
{
  std::vector<std::shared_ptr<Asset>> assets; // sorted with CompareAssetNamesNoCase
  std::vector<std::string> folders;           // immediate subfolders, ascending
};
FilteredAssets GetAssetsFiltered(const std::string& assetFolder, const std::string& subfolder,
                                 const std::string& assetType);

// The live paint images below the default brush folders, each id once, sorted by name.
std::vector<std::shared_ptr<Asset>> GetDefaultBrushImages();

// The script's own declaration of its variables (the "_serialize" table of the value its
// file returns), run on the side's Lua state. Without a state, or when the script fails,
// error holds the fixed text and declaration is empty.
struct ScriptDeclaration
{
  std::string error;
  std::shared_ptr<scene::VarTable> declaration;
};
ScriptDeclaration ReadScriptDeclaration(const std::shared_ptr<Asset>& asset, bool serverSide);

// Binds the members on KE's class in their binding order (after GetStrLogValue).
void BindKEAssetMembers(lb::Usertype<KE>& ut, bool serverSide);

} // namespace ke::studio
