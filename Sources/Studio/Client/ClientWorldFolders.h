// Which folder of the user data folder holds a world's files, with its own settings
// beside it. A world is the server the client reached (host and port) with the plexa id
// it names: the id alone is the server's word, and a world that claimed another's id, or
// named none, would read, change or purge what that world stored. The first world to use
// a folder name keeps it ("Plexa-Client-" and the id); another world naming the same id
// gets the name with "-2", "-3" and so on. The worlds and their folders are remembered in
// a small text file of the user data folder, one "folder<TAB>world" line each.
#pragma once

#include <cstdint>
#include <string>

namespace ke {
class FilePath;
}

namespace ke::studio::WorldFolders {

inline constexpr const char* kRegistryFile = "Plexa-Client-Worlds.txt";

// The world's text: host and port, then "/" and the id's text (control characters, the
// tab and "%" of the host written as %XX, so a host cannot forge a line).
std::string WorldText(const std::string& host, uint16_t port, const std::string& idText);

// The folder name of world (WorldText) naming idText, registered at its first use. A
// folder "Plexa-Client-" + idText made before the registry existed goes to the first world
// that names the id. Empty (one error line) when no name is free or the registry cannot be
// written: the caller keeps a folder no world keeps.
std::string FolderFor(const FilePath& userData, const std::string& world, const std::string& idText);

} // namespace ke::studio::WorldFolders
