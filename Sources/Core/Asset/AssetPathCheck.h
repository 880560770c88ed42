// The check every path from outside data must pass before the asset layer uses it: paths
// read from "assets.list", from the peer's catalogue and from scripts. A relative path
// must be plain (no empty, "." or ".." component, no leading '/', no ':', NUL or control
// character, no ".git"/"Agent Logs" component, no dot-folder other than the asset layer's
// own ".ke-thumbnails" and ".dropped-assets"), and the file it names, once symbolic links
// are resolved, must lie inside the source's root.
#pragma once

#include <string>
#include <string_view>

namespace ke {

// The text rules alone (no file-system access).
bool IsPlainAssetRelPath(std::string_view relPath);
// The text rules, then root + relPath resolved (as far as it exists) must stay inside
// root resolved.
bool IsSafeAssetRelPath(std::string_view relPath, const std::string& root);
// A full path (from a script) that resolves to a place inside root.
bool IsPathInsideRoot(const std::string& fullPath, const std::string& root);

} // namespace ke
