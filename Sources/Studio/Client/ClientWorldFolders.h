// Which folder of the user data folder holds a world's files, with its own settings
// beside it. A world is the server the client reached (host and port) with the plexa id
// it names: the id alone is the server's word, and a world that claimed another's id, or
// named none, would read, change or purge what that world stored. The first world to use
// a folder name keeps it ("Plexa-Client-" and the id); another world naming the same id
// gets the name with "-2", "-3" and so on. The worlds and their folders are remembered in
// a small text file of the user data folder, one "folder<TAB>world" line each, least
// recently joined first: the order is the join time, so the lines stay as they were.
// A folder or settings file that goes is first renamed into the hidden trash folder of the
// user data folder, at once, and a worker removes it there: a world's folder of many files
// would otherwise hold the frame, and is never read half removed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ke {
class FilePath;
}

namespace ke::studio::WorldFolders {

inline constexpr const char* kRegistryFile = "Plexa-Client-Worlds.txt";
inline constexpr const char* kTrashFolder = ".Plexa-Client-Trash";

// The world's text: host and port (the server's: its voxel stream's), then "/" and the id's
// text (control characters, the tab and "%" of the host written as %XX, so a host cannot
// forge a line).
std::string WorldText(const std::string& host, uint16_t port, const std::string& idText);
// The server address (host and port) of a world's text: every id one server names is one
// site, with one quota.
std::string ServerOf(const std::string& world);

// The folder name of world (WorldText) naming idText, registered at its first use and
// made the last joined. A world's new folder starts empty: a folder of that name the list
// does not hold (an older run's, or one a line no longer names) goes first, with its
// settings file. A line of formerWorld (the same world as an older client wrote it) is the
// world's and is rewritten to world. Empty, with problem saying why, when no name is free,
// such a folder cannot be moved away or the registry cannot be written: the caller keeps a
// folder no world keeps.
std::string FolderFor(const FilePath& userData, const std::string& world, const std::string& idText,
                      std::string& problem, const std::string& formerWorld = {});

struct ListedWorld
{
  std::string folder;
  std::string world;
};
// The registered worlds, least recently joined first; a line whose folder is no name the
// registry hands out is left out.
std::vector<ListedWorld> ListedWorlds(const FilePath& userData);

// Removes a registered world: its folder, its settings file beside it ("<folder>.keConfig")
// and its line. Only a folder name the registry can hand out is removed (a line edited to
// name another place of the disk removes nothing). False when the folder is still there.
bool Forget(const FilePath& userData, const std::string& folder);

// Moves userData/name (a file or a folder, when there) into the trash at once and has the
// worker remove it. False when it is still in its place.
bool Discard(const FilePath& userData, const std::string& name);

// What a killed run left, swept at a start whatever world is joined: the trash's leftovers
// (on the worker) and the unfinished transfer files at the top of every listed world's
// folder and of the shared "Common Assets" (where transfers write them).
void SweepLeftovers(const FilePath& userData);

// The bytes of the regular files below folder (links not followed).
uint64_t FolderBytes(const FilePath& folder);

} // namespace ke::studio::WorldFolders
