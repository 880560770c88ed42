// Where a Lua state reads its script files from. The state only needs a handful of
// things of a script file (its paths, its text, whether it was deleted), so it reads
// them through these two small interfaces; the asset database's script assets provide
// them, and DiskScriptSource reads plain files from disk for a state that has no
// database behind it (tools, tests).
//
// Paths are UTF-8 text with '/' separators, as everywhere in the program.
#pragma once

#include "Core/File/FilePath.h"

#include <memory>
#include <string>
#include <vector>

namespace ke {

// One script file as the loader sees it.
class LuaScriptFile
{
public:
  virtual ~LuaScriptFile() = default;

  // File name without extension.
  virtual std::string GetName() const = 0;
  // Path inside its source (its root folder).
  virtual std::string GetRelativePath() const = 0;
  // The source's root text followed by the relative path.
  virtual std::string GetFullPath() const = 0;
  virtual bool IsDeleted() const = 0;
  // Reads the text on first use; false when it cannot be read (or the file is deleted).
  virtual bool LoadTextContent() = 0;
  // The text read by LoadTextContent (empty before).
  virtual const std::string& GetTextContent() const = 0;
};

class LuaScriptSource
{
public:
  virtual ~LuaScriptSource() = default;

  // The first file whose full path equals the text exactly; null when none.
  virtual std::shared_ptr<LuaScriptFile> FindAssetByPath(const std::string& fullPath) = 0;
  // The text of the file at path (through its asset when there is one).
  virtual bool ReadText(const std::string& path, std::string& out) = 0;
  // The files under folder (any depth) with exactly that extension (no dot).
  virtual std::vector<std::shared_ptr<LuaScriptFile>> GetAssetsInFolder(const std::string& folder,
                                                                        const std::string& extension) = 0;
};

// The process-wide source of the states that were given none of their own (the asset
// database installs its source at start-up); without one, such a state reads plain files
// below its two roots.
void SetDefaultLuaScriptSource(std::shared_ptr<LuaScriptSource> source);
std::shared_ptr<LuaScriptSource> GetDefaultLuaScriptSource();

// Script files read straight from disk below a set of root folders ("/"-terminated
// texts). A file is found only when it is a regular file that stays inside one of the
// roots after symbolic links are resolved.
class DiskScriptSource : public LuaScriptSource
{
public:
  explicit DiskScriptSource(std::vector<std::string> rootTexts);

  std::shared_ptr<LuaScriptFile> FindAssetByPath(const std::string& fullPath) override;
  bool ReadText(const std::string& path, std::string& out) override;
  std::vector<std::shared_ptr<LuaScriptFile>> GetAssetsInFolder(const std::string& folder,
                                                                const std::string& extension) override;

private:
  // The root text that holds fullPath, else null.
  const std::string* RootOf(const std::string& fullPath) const;

  std::vector<std::string> mRoots;
};

// True when path lies inside root once both are made absolute and their symbolic links
// resolved (as far as they exist). A link inside the root that points outside it does
// not count as inside.
bool IsInsideCanonical(const FilePath& path, const FilePath& root);

} // namespace ke
