// Which folder of the user data folder holds a world's files, with its own settings
// beside it. A world is the server the client reached (host and port) with the plexa id
// it names: the id alone is the server's word, and a world that claimed another's id, or
// named none, would read, change or purge what that world stored. The first world to use
// a folder name keeps it ("Plexa-Client-" and the id); another world naming the same id
// gets the name with "-2", "-3" and so on. The worlds and their folders are remembered in
// a small text file of the user data folder, one "folder<TAB>world<TAB>site" line each,
// least recently joined first: the order is the join time, so the lines stay as they were.
// The site is the host as the user typed it (SiteOf), whatever its port: every id of one
// site shares one quota. The site a line holds is read again from its world's host, so a
// line an older client keyed by a resolved address stays usable.
// A folder or settings file that goes is first renamed into the hidden trash folder of the
// user data folder, at once, and a worker removes it there: a world's folder of many files
// would otherwise hold the frame, and is never read half removed. Where the trash cannot
// take it (another file system), it is renamed beside itself under the trash's name and
// removed there. What a start finds in the trash (a killed run's) counts in the budget of
// all worlds until it is gone.
// A world list that exists but cannot be read stops, for the rest of the run, every
// removal and every rewrite of the list: read as empty, it would make every listed world
// look unlisted and send its folder and settings to the trash.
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
// The host text of a world's text (its port and id taken off).
std::string HostOf(const std::string& world);
// The site of a world's server, which shares one quota whatever its port: the host as the
// user typed it, never the address it resolved to (a name whose address changed between
// joins was a new site each time, and its new sites' room was taken from the user's other
// worlds). A name is taken lowercased without a trailing dot; an address literal by its
// address: every loopback address, and a name that is the loopback's ("localhost",
// "*.localhost"), is the one site "loopback"; an IPv4-mapped address, or one in NAT64's
// 64:ff9b::/96, is the IPv4 address inside it; another IPv6 address is its /64 (one host
// is routinely given the whole prefix).
std::string SiteOf(const std::string& host);

// The folder name of world (WorldText) naming idText, registered at its first use on
// site and made the last joined. A world's new folder starts empty: a folder of that name
// the list does not hold (an older run's, or one a line no longer names) goes first, with
// its settings file. A line of formerWorld (the same world as an older client wrote it) is
// the world's and is rewritten to world. Empty, with problem saying why, when no name is
// free, such a folder cannot be moved away or the registry cannot be read or written: the
// caller keeps a folder no world keeps.
std::string FolderFor(const FilePath& userData, const std::string& world, const std::string& site,
                      const std::string& idText, std::string& problem, const std::string& formerWorld = {});

struct ListedWorld
{
  std::string folder;
  std::string world;
  std::string site;
};
// The registered worlds, least recently joined first; a line whose folder is no name the
// registry hands out is left out. A line without a site (an older client's) takes the site
// of its host as written.
std::vector<ListedWorld> ListedWorlds(const FilePath& userData);
// Whether the world list exists but could not be read this run (every removal and the
// list's rewrite stop then).
bool ListUnreadable();

// Removes a registered world: its folder, its settings file beside it ("<folder>.keConfig")
// and its line. Only a folder name the registry can hand out is removed (a line edited to
// name another place of the disk removes nothing). False when the folder is still there.
bool Forget(const FilePath& userData, const std::string& folder);
// Removes a registered world's received files (its folder), keeping its settings file and
// its line: files can be fetched again, the player's keys cannot. False when the folder is
// still there.
bool RemoveFiles(const FilePath& userData, const std::string& folder);

// Moves userData/name (a file or a folder, when there) into the trash at once and has the
// worker remove it. False when it is still in its place.
bool Discard(const FilePath& userData, const std::string& name);
// What a start found in the trash that the worker has counted and not yet removed.
uint64_t TrashBytes();
// Whether the worker has removals still to finish: the room they make on the disk is not
// free yet.
bool TrashBusy();

// What a killed run left, swept at a start whatever world is joined: the trash's leftovers
// (counted, then removed, on the worker) and the unfinished transfer files at the top of
// every listed world's folder and of the shared "Common Assets" (where transfers write
// them).
void SweepLeftovers(const FilePath& userData);

// The bytes a file of size takes in a world's store: the store's own charge (whole blocks,
// one at least), so that a folder's count and its quota's agree.
uint64_t StoredFileCharge(uint64_t size);
// The bytes the regular files and folders below folder take (StoredFileCharge each file,
// a block each folder, as the store charges them; links not followed). Walks the folder.
uint64_t FolderBytes(const FilePath& folder);
// A listed folder's bytes as this run knows them: counted once, at the first need (the
// start's), then kept as its world's store changes (RecordFolderBytes), so that no Hello
// walks another world's folder.
uint64_t ListedFolderBytes(const FilePath& userData, const std::string& folder);
// What a world's folder holds now (its store's count when the client leaves it, 0 for a
// new or emptied one); forgotten (counted again when next asked) with a negative value.
void RecordFolderBytes(const FilePath& userData, const std::string& folder, int64_t bytes);
// How many folders the calling code had to walk itself (ListedFolderBytes knew nothing).
uint64_t FolderWalks();

} // namespace ke::studio::WorldFolders
