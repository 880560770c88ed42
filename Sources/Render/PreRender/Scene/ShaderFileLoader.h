// ke::render::ShaderFileLoader: turns a root shader file (or a root text) into one
// self-contained GLSL text. GLSL has no include directive of its own, so the loader
// replaces each `#include "x"` / `#include <x>` line by the included file's expanded text
// and frames every piece with #line directives (the source-string number is the nesting
// depth), so compiler messages name the right line. Included files are ShaderFile assets
// found by their path; a file is expanded at most once per load.
//
// Safe form: a written include path may not be absolute and may not lead outside the
// asset source root of the including file (or outside the include directory it was
// found in).
#pragma once

#include "Core/File/FilePath.h"
#include "Core/Guid.h"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ke {
class Asset;
}

namespace ke::render {

// The text of a ShaderFile asset's resource (the asset is asked to load when it holds no
// resource); null when the asset holds a resource of another type or none at all.
struct ShaderFile
{
  static constexpr uint16_t kType = 1016;
  static const std::string* GetText(Asset& asset);
};

class ShaderFileLoader
{
public:
  // Paths already included within one top-level load, as lexically normal path texts.
  using IncludedSet = std::set<std::string>;

  // The program's one loader; its include directories are set when video starts.
  static ShaderFileLoader& Get();

  void SetIncludeDirectories(std::vector<FilePath> directories) { mIncludeDirectories = std::move(directories); }
  const std::vector<FilePath>& GetIncludeDirectories() const { return mIncludeDirectories; }

  // Expands the ShaderFile asset with this id; on success the text replaces `out`, on
  // failure `out` is untouched.
  bool LoadAsset(const Guid& assetId, std::string& out);
  // Expands `text` (or the file at `path` when text is null), appending to `out`.
  bool LoadSource(const FilePath& path, const std::string* text, std::string& out);
  // As LoadSource; on success every included file is appended to `dependencies` unless a
  // path naming the same file on disk is already there.
  bool LoadFile(const FilePath& path, const std::string* text, std::string& out, std::vector<FilePath>& dependencies);

  bool LoadRecursive(const FilePath& path, uint64_t depth, std::string& out, IncludedSet& included,
                     const std::string* text);
  static std::optional<std::string> LoadShaderFile(const FilePath& path);
  bool CalcIncludePath(const FilePath& currentPath, const char* begin, const char* end, FilePath& result) const;

  // The printed form of a path: UTF-8 with every backslash shown as '/'.
  static std::string PrintPath(const FilePath& path);

private:
  std::vector<FilePath> mIncludeDirectories;
};

} // namespace ke::render
