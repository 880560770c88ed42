/*
 * Expands a shader text line by line, copying ordinary lines and putting the included file's
 * expanded text in place of an include directive. The top-level load calls differ in where the
 * root text comes from and how the result is handed back. They all end in LoadRecursive, which
 * resolves a path with CalcIncludePath, fetches text through the asset system and calls itself one
 * level deeper. A set of path keys, new for each top-level call, is shared down that recursion.
 * The include directories are kept between loads, so they must be set before a load that relies on
 * them.
 */
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetResources.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/AssetLink.h"
#include "Core/Log/Log.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

namespace ke::render {

namespace {

bool IsBlank(char c)
{
  // The cast is needed because isspace is undefined for negative char values, such as UTF-8 bytes
  // where char is signed.
  return c != '\n' && std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Skips white space, never past a line feed or the end.
const char* SkipBlanks(const char* p, const char* end)
{
  while (p < end && IsBlank(*p)) ++p;
  return p;
}

const char* LineEnd(const char* p, const char* end)
{
  const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return lf ? static_cast<const char*>(lf) : end;
}

std::string NormalKey(const FilePath& path)
{
  return ShaderFileLoader::PrintPath(path.LexicallyNormal());
}

// A written include path that names a place on its own: a root, a drive or a share.
bool IsAbsoluteText(std::string_view written)
{
  if (written.empty()) return false;
  if (written.front() == '/' || written.front() == '\\') return true;
  // The drive test looks only at the second character, so "c:fx.glsl" counts as absolute even
  // without a slash.
  return written.size() >= 2 && written[1] == ':';
}

bool HasParentStep(const FilePath& normal)
{
  const std::string text = normal.ToString();
  // Expects a normalised path, where parent steps that could not be cancelled stand in front:
  // "a/../../b" arrives as "../b" and matches, "a/../b" arrives as "b" and does not.
  return text == ".." || text.rfind("../", 0) == 0;
}

} // namespace

const std::string* ShaderFile::GetText(Asset& asset)
{
  if (!asset.mResource.HasValue()) asset.Load();
  const KEAny& resource = asset.mResource;
  // The cast below reads the value as a shared_ptr, so both the type and byRef must match first.
  if (!resource.HasValue() || resource.GetType() != kType || resource.info->byRef != 1) return nullptr;
  const auto* holder = static_cast<const std::shared_ptr<ShaderFileResource>*>(resource.ValuePtr());
  if (!holder || !*holder) return nullptr;
  // The pointer refers to bytes owned by the asset's resource and is valid only while that
  // resource lives.
  return &(*holder)->mBytes;
}

ShaderFileLoader& ShaderFileLoader::Get()
{
  static ShaderFileLoader loader;
  return loader;
}

std::string ShaderFileLoader::PrintPath(const FilePath& path)
{
  std::string text = path.ToString();
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

bool ShaderFileLoader::LoadAsset(const Guid& assetId, std::string& out)
{
  AssetLink link;
  link.mId = assetId;
  link.mType = ShaderFile::kType;
  Asset* asset = link.Resolve().GetAsset();
  const std::string* text = asset ? ShaderFile::GetText(*asset) : nullptr;
  // Expansion goes into a local string, so a load that fails halfway leaves no partial text in the
  // caller's string.
  std::string expanded;
  IncludedSet included;
  // A null asset gives a null text, so the short circuit also keeps mFilePath from being read
  // through a null pointer.
  if (!text || !LoadRecursive(FilePath(asset->mFilePath), 0, expanded, included, text)) {
    KE_LOG_ERROR("Unable to load shader asset '{}'", assetId.ToString());
    return false;
  }
  out = std::move(expanded);
  return true;
}

bool ShaderFileLoader::LoadSource(const FilePath& path, const std::string* text, std::string& out)
{
  // Text is appended straight to the caller's string, so pieces written before a failure stay
  // there.
  IncludedSet included;
  return LoadRecursive(path, 0, out, included, text);
}

bool ShaderFileLoader::LoadFile(const FilePath& path, const std::string* text, std::string& out,
                                std::vector<FilePath>& dependencies)
{
  IncludedSet included;
  if (!LoadRecursive(path, 0, out, included, text)) return false;
  // The set is sorted, so new dependencies arrive in path order, not include order.
  for (const std::string& file : included) {
    const FilePath candidate(file);
    const bool known = std::any_of(dependencies.begin(), dependencies.end(), [&](const FilePath& held) {
      return held.Exists() && candidate.Exists() && held.IsEquivalent(candidate);
    });
    if (!known) dependencies.push_back(candidate);
  }
  return true;
}

std::optional<std::string> ShaderFileLoader::LoadShaderFile(const FilePath& path)
{
  const std::string printed = PrintPath(path);
  AssetPtr asset = Assets::Get().GetAssetByPath(path.ToString());
  if (!asset) {
    KE_LOG_ERROR("Failed to locate shader file '{}'", printed);
    return std::nullopt;
  }
  const std::string* text = ShaderFile::GetText(*asset);
  if (!text) {
    KE_LOG_ERROR("Failed to load shader file '{}'", printed);
    return std::nullopt;
  }
  return *text;
}

bool ShaderFileLoader::CalcIncludePath(const FilePath& currentPath, const char* begin, const char* end,
                                       FilePath& result) const
{
  std::string written(begin, end);
  // Done before normalising, so "..\x" is seen as a parent step even where a backslash is not a
  // path separator.
  std::replace(written.begin(), written.end(), '\\', '/');
  // An include names a file of the shader sources, never a place of its own choosing.
  const FilePath relative = FilePath(written).LexicallyNormal();
  if (IsAbsoluteText(written) || relative.IsAbsolute()) {
    KE_LOG_ERROR("Refused shader include path '{}': absolute paths are not allowed", written);
    return false;
  }

  const FilePath directory = currentPath.GetParent();
  const FilePath besides = directory.Join(written).LexicallyNormal();
  // Without an asset source around the including file, its own directory is the limit and a path
  // that climbs out of it is refused.
  FilePath root = directory.LexicallyNormal();
  if (AssetSource* source = Assets::Get().FindSourceContainingPath(currentPath.ToString()))
    root = FilePath(source->mRootFolder).LexicallyNormal();
  bool refused = false;
  // With root "/s" and includer "/s/fx/a.frag", "../lib/n.glsl" becomes "/s/lib/n.glsl" and is
  // accepted, while "../../n.glsl" becomes "/n.glsl" and is refused.
  if (besides.IsInside(root)) {
    if (besides.IsFile()) {
      result = besides;
      return true;
    }
  } else {
    refused = true;
  }
  // Include directories are tried in list order, after the includer's own directory, and the first
  // file found wins. A path that still climbs after normalising is not tried against them.
  if (!HasParentStep(relative)) {
    for (const FilePath& includeDirectory : mIncludeDirectories) {
      const FilePath candidate = includeDirectory.Join(written).LexicallyNormal();
      if (candidate.IsInside(includeDirectory.LexicallyNormal()) && candidate.IsFile()) {
        result = candidate;
        return true;
      }
    }
  }
  if (refused) {
    KE_LOG_ERROR("Refused shader include path '{}': it leads outside the shader source root", written);
    return false;
  }
  KE_LOG_ERROR("Failed to locate shader include file '{}'", written);
  return false;
}

bool ShaderFileLoader::LoadRecursive(const FilePath& path, uint64_t depth, std::string& out, IncludedSet& included,
                                     const std::string* text)
{
  const std::string printed = PrintPath(path);
  std::optional<std::string> loaded;
  if (!text) {
    loaded = LoadShaderFile(path);
    if (!loaded) {
      KE_LOG_ERROR("Failed to load shader file '{}'", printed);
      return false;
    }
    // Points into the local copy, which lives until this call returns and so outlasts the scan and
    // the nested calls.
    text = &*loaded;
  }
  out += fmt::format("#line 1 {0} // {0} refers to file '{1}'\n", depth, printed);

  const char* const begin = text->data();
  const char* const end = begin + text->size();
  const char* line = begin;
  uint64_t lineNumber = 1;
  for (; line < end; ++lineNumber) {
    const char* lineEnd = LineEnd(line, end);
    // The line feed belongs to the line, so copied lines keep their exact bytes, and a last line
    // without one ends at the end of the text.
    const char* next = lineEnd < end ? lineEnd + 1 : end;
    auto copyLine = [&] { out.append(line, next); };

    const char* p = SkipBlanks(line, end);
    if (p >= end || *p != '#') {
      copyLine();
      line = next;
      continue;
    }
    p = SkipBlanks(p + 1, end);
    // The length test comes first so that memcmp cannot read past the end of the text.
    if (end - p < 7 || std::memcmp(p, "include", 7) != 0) {
      copyLine();
      line = next;
      continue;
    }
    p = SkipBlanks(p + 7, end);
    const std::string directive(line, lineEnd);
    const char open = p < end ? *p : '\0';
    const char close = open == '"' ? '"' : open == '<' ? '>' : '\0';
    const char* closing = nullptr;
    if (close != '\0') {
      // The search stops at the line feed, so an unclosed path cannot take its closing mark from a
      // later line.
      for (const char* q = p + 1; q < end && *q != '\n'; ++q)
        if (*q == close) {
          closing = q;
          break;
        }
    }
    if (!closing) {
      if (open == '"')
        KE_LOG_ERROR("Could not parse the include directive '{}' on line '{}' when loading shader file '{}'. "
                     "Missing '\"'.",
                     directive, lineNumber, printed);
      else if (open == '<')
        KE_LOG_ERROR("Could not parse the include directive '{}' on line '{}' when loading shader file '{}'. "
                     "Missing '>'.",
                     directive, lineNumber, printed);
      else
        KE_LOG_ERROR("Could not parse the include directive '{}' on line '{}' when loading shader file '{}'. "
                     "Missing \" and \" or < and > pair around the include path.",
                     directive, lineNumber, printed);
      return false;
    }

    const char* after = closing + 1;
    // A carriage return is accepted only as part of a CRLF ending; a trailing blank or comment
    // brings the warning. The directive line is not copied, so what follows the path is lost.
    const bool clean = after >= end || *after == '\n' || (*after == '\r' && after + 1 < end && after[1] == '\n');
    if (!clean)
      KE_LOG_WARN("Characters trailing after the include directive on line '{}' in file '{}' will be stripped.",
                  lineNumber, printed);

    FilePath resolved;
    if (!CalcIncludePath(path, p + 1, closing, resolved)) return false;
    const std::string key = NormalKey(resolved);
    if (included.count(key) != 0) {
      KE_LOG_WARN("Detected recursion. File '{}' was already included, skipping ...", key);
    } else {
      // The key goes in before descending, which ends cycles: if a includes b and b includes a,
      // the inner a is already in the set and is skipped.
      included.insert(key);
      if (!LoadRecursive(resolved, depth + 1, out, included, nullptr)) {
        KE_LOG_ERROR("Failed to load the include file '{}'", key);
        return false;
      }
    }
    out += fmt::format("\n#line {0} {1} // {1} refers to file '{2}'\n", lineNumber + 1, depth, printed);
    line = next;
  }
  return true;
}

} // namespace ke::render
