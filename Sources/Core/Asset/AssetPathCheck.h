// The check every path from outside data must pass before the asset layer uses it: paths
// read from "assets.list", from the peer's catalogue and from scripts. A relative path
// must be plain (no empty, "." or ".." component, no leading '/', no ':', NUL or control
// character, no ".git"/"Agent Logs" component, no dot-folder other than the asset layer's
// own ".ke-thumbnails" and ".dropped-assets"), and the file it names, once symbolic links
// are resolved, must lie inside the source's root.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ke {

// The text rules alone (no file-system access).
bool IsPlainAssetRelPath(std::string_view relPath);
// The text rules, then root + relPath resolved (as far as it exists) must stay inside
// root resolved.
bool IsSafeAssetRelPath(std::string_view relPath, const std::string& root);
// A full path (from a script) that resolves to a place inside root.
bool IsPathInsideRoot(const std::string& fullPath, const std::string& root);
// A peer's upload target: lexically below root, resolving inside root, and no element of
// it below root exists as a symbolic link (a link in a plexa that travelled may point
// anywhere, and one pointing inside today may be changed tomorrow).
bool IsUnlinkedPathInsideRoot(const std::string& fullPath, const std::string& root);
// Makes folder and the missing folders between root and it, one at a time, each checked
// inside root once made; false, with nothing further made, at a link, a file in the way
// or a folder that resolves elsewhere.
bool CreateFoldersInsideRoot(const std::string& folder, const std::string& root);
// A relative path whose first component is one of names as a platform resolves and a
// reader sees it: without case (a case-blind file system takes "KELVO" for "kelvo"),
// without trailing dots and spaces (a file API that trims them opens "kelvo." as
// "kelvo"), with compatibility forms, invisible code points and Latin look-alikes
// ("kelv" with a Cyrillic "o") taken for the letters they stand for.
bool IsUnderReservedName(std::string_view relPath, const std::vector<std::string>& names);
// Takes the run bits off a file a peer wrote: a replacement keeps the mode of the file it
// replaced, and nothing a peer sends is to be run by name.
void DropExecBits(const std::string& fullPath);

} // namespace ke
