/*
 * Builds the set of built-in shader texts from a fixed table of asset ids and front lines. For
 * each entry the loader resolves the id to a ShaderFile asset, expands its text into the slot of
 * the same index and puts the front line before it. The first entry that fails ends the whole
 * load.
 */
#include "Render/PreRender/Scene/BuiltinShaderSources.h"

#include "Core/Asset/Asset.h"
#include "Core/AssetLink.h"
#include "Core/File/FilePath.h"
#include "Core/Log/Log.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

namespace ke::render {

namespace {

struct BuiltinEntry
{
  const char* id;
  const char* frontLine;
};

constexpr BuiltinEntry kEntries[BuiltinShaderSources::kCount] = {
    {"32af7bbddb40bf56fa22bf5f5d204a26", "#define KE_COMMAND_UI\n"},
    {"799e0ece0fbfe6bbd300937a61efea4d", "#define KE_COMMAND_UI\n"},
    {"fdd518547c8a4053a9f3e85a627d1e9d", ""},
    {"b190a06d05ce4b06b9da4752280c5f8f", ""},
};

} // namespace

// The range check keeps an index of kCount or more from reading past the table.
const char* BuiltinShaderAssetId(size_t index)
{
  return index < BuiltinShaderSources::kCount ? kEntries[index].id : "";
}

const char* BuiltinShaderFrontLine(size_t index)
{
  return index < BuiltinShaderSources::kCount ? kEntries[index].frontLine : "";
}

std::shared_ptr<const BuiltinShaderSources> LoadBuiltinShaderSources(ShaderFileLoader& loader)
{
  auto set = std::make_shared<BuiltinShaderSources>();
  for (size_t i = 0; i < BuiltinShaderSources::kCount; ++i) {
    const BuiltinEntry& entry = kEntries[i];
    AssetLink link;
    link.mId = Guid::FromString(entry.id);
    link.mType = ShaderFile::kType;
    Asset* asset = link.Resolve().GetAsset();
    // A missing asset and an asset without text both leave `expanded` false and share the error
    // path below.
    const std::string* content = asset ? ShaderFile::GetText(*asset) : nullptr;
    bool expanded = false;
    if (content) {
      FilePath path(asset->mFilePath);
      path.Normalize();
      expanded = loader.LoadSource(path, content, set->texts[i]);
    }
    if (!expanded) {
      KE_LOG_ERROR("Unable to resolve built-in shader asset '{}'", entry.id);
      return nullptr;
    }
    // Inserted after the expansion, so the line stands in front of everything the loader produced,
    // included text too.
    set->texts[i].insert(0, entry.frontLine);
  }
  return set;
}

} // namespace ke::render
