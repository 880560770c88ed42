// C streams opened by wide path, as the platform file streams and the record
// file need them. POSIX stand-in: the wide path is turned into UTF-8, and the
// mode letter "D" (delete the file when its last handle closes) becomes an
// unlink right after the open, which leaves the data reachable through every
// open handle; ReopenFile reaches the file through the stream's descriptor,
// so it works for such files too.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

namespace ke {

// The C mode string that open-mode flags select, or null for a value without one: the
// one table of the accepted values (1, 2, 3, 5, 6, 7, 10, 11, 14, 15 and each with the
// temporary flag 16, whose modes carry "D"), read by the file streams, the record file's
// streams and the opens below.
const char* OpenModeString(uint32_t flags);

// Opens the file with the flags' mode; null for unknown flags or a failed open. Handles
// are not inherited by programs the process starts.
FILE* OpenFileW(const wchar_t* path, uint32_t flags);
// The same for a native path (what the file streams open).
FILE* OpenFileW(const std::filesystem::path& nativePath, uint32_t flags);

// Opens the file of an open stream again with the flags' mode; null when the
// stream has no valid descriptor, the flags select no mode or the open fails.
FILE* ReopenFile(FILE* stream, uint32_t flags);

} // namespace ke
