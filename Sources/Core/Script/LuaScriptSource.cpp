/*
 * Finds and reads Lua script files on disk and keeps the process-wide default source behind a
 * mutex. A lookup first matches the path's text against a root, then compares the canonical forms
 * of both, so neither ".." nor a symbolic link leads out of the root. Files are handed out with
 * their text unread; LoadTextContent reads it later.
 */
#include "Core/Script/LuaScriptSource.h"

#include "Core/File/FileStream.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace fs = std::filesystem;

namespace ke {

namespace {

class DiskScriptFile : public LuaScriptFile
{
public:
  DiskScriptFile(std::string fullPath, std::string relativePath)
    : mFullPath(std::move(fullPath)), mRelativePath(std::move(relativePath))
  {}

  std::string GetName() const override { return fs::path(mFullPath).stem().string(); }
  std::string GetRelativePath() const override { return mRelativePath; }
  std::string GetFullPath() const override { return mFullPath; }
  bool IsDeleted() const override { return false; }
  bool LoadTextContent() override
  {
    if (mLoaded) return true;
    // A failed read leaves mLoaded false, so the next call tries again; after a success the text
    // is kept and later changes on disk go unseen.
    mLoaded = FileStream::ReadTextFile(FilePath(mFullPath), mText);
    if (!mLoaded) mText.clear();
    return mLoaded;
  }
  const std::string& GetTextContent() const override { return mText; }

private:
  std::string mFullPath;
  std::string mRelativePath;
  std::string mText;
  bool mLoaded = false;
};

// The path is made absolute first, since weakly_canonical may leave a path relative when no part
// of it exists. On an error ok is false and the result empty.
fs::path CanonicalForm(const FilePath& p, bool& ok)
{
  std::error_code ec;
  fs::path abs = fs::absolute(p.GetNativePath(), ec);
  if (ec) {
    ok = false;
    return {};
  }
  fs::path c = fs::weakly_canonical(abs, ec);
  if (ec) {
    ok = false;
    return {};
  }
  ok = true;
  return c.lexically_normal();
}

bool IsRegularFile(const std::string& path)
{
  std::error_code ec;
  return fs::is_regular_file(fs::path(path), ec);
}

std::mutex gDefaultSourceMutex;
std::shared_ptr<LuaScriptSource> gDefaultSource;

} // namespace

void SetDefaultLuaScriptSource(std::shared_ptr<LuaScriptSource> source)
{
  std::lock_guard lock(gDefaultSourceMutex);
  gDefaultSource = std::move(source);
}

std::shared_ptr<LuaScriptSource> GetDefaultLuaScriptSource()
{
  std::lock_guard lock(gDefaultSourceMutex);
  // The copy keeps the source alive for the caller even if another thread replaces the default;
  // the lock covers only the pointer.
  return gDefaultSource;
}

bool IsInsideCanonical(const FilePath& path, const FilePath& root)
{
  if (path.IsEmpty() || root.IsEmpty()) return false;
  bool okPath = false, okRoot = false;
  const fs::path p = CanonicalForm(path, okPath);
  fs::path r = CanonicalForm(root, okRoot);
  if (!okPath || !okRoot || r.empty()) return false;
  // A trailing separator leaves an empty last element; drop it before comparing.
  if (!r.has_filename()) r = r.parent_path();
  auto pi = p.begin();
  // Whole elements are compared, not characters: "/a/bc" is not inside "/a/b", while the root
  // itself counts as inside.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
    if (pi == p.end() || *pi != *ri) return false;
  }
  return true;
}

DiskScriptSource::DiskScriptSource(std::vector<std::string> rootTexts) : mRoots(std::move(rootTexts))
{
  // RootOf compares plain prefixes, so "/a/b" must become "/a/b/" or it would match "/a/bc/x.lua".
  // Empty roots stay empty and are skipped by the lookups.
  for (std::string& r : mRoots)
    if (!r.empty() && r.back() != '/') r.push_back('/');
}

const std::string* DiskScriptSource::RootOf(const std::string& fullPath) const
{
  for (const std::string& r : mRoots) {
    // Callers cut root->size() characters off the path, which needs this exact text prefix. The
    // first matching root wins.
    if (r.empty() || fullPath.compare(0, r.size(), r) != 0) continue;
    if (IsInsideCanonical(FilePath(fullPath), FilePath(r))) return &r;
  }
  return nullptr;
}

std::shared_ptr<LuaScriptFile> DiskScriptSource::FindAssetByPath(const std::string& fullPath)
{
  const std::string* root = RootOf(fullPath);
  if (!root || !IsRegularFile(fullPath)) return nullptr;
  return std::make_shared<DiskScriptFile>(fullPath, fullPath.substr(root->size()));
}

bool DiskScriptSource::ReadText(const std::string& path, std::string& out)
{
  bool inside = false;
  // No text prefix is asked for here, so a relative path works too if it resolves into a root.
  for (const std::string& r : mRoots) inside = inside || (!r.empty() && IsInsideCanonical(FilePath(path), FilePath(r)));
  if (!inside || !IsRegularFile(path)) return false;
  return FileStream::ReadTextFile(FilePath(path), out);
}

std::vector<std::shared_ptr<LuaScriptFile>> DiskScriptSource::GetAssetsInFolder(const std::string& folder,
                                                                                const std::string& extension)
{
  std::vector<std::shared_ptr<LuaScriptFile>> out;
  std::string base = folder;
  if (!base.empty() && base.back() != '/') base.push_back('/');
  const std::string* root = RootOf(base);
  if (!root) return out;
  std::vector<std::string> found;
  std::error_code ec;
  // An error while walking ends the loop, and the files found so far are still returned.
  for (fs::recursive_directory_iterator it(fs::path(base), ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    std::string full = it->path().generic_string();
    if (it->path().extension().string() != "." + extension) continue;
    // A linked file passes the regular-file test, so its target is checked here.
    if (!IsInsideCanonical(FilePath(full), FilePath(*root))) continue;
    found.push_back(std::move(full));
  }
  // Directory order is the file system's; sort so that runs are repeatable.
  std::sort(found.begin(), found.end());
  for (std::string& full : found) {
    // Taken before full is moved from: with root "/a/", "/a/sub/x.lua" gives "sub/x.lua".
    std::string rel = full.substr(root->size());
    out.push_back(std::make_shared<DiskScriptFile>(std::move(full), std::move(rel)));
  }
  return out;
}

} // namespace ke
