// C streams opened by wide path, as the platform file streams and the record
// file need them. POSIX stand-in: the wide path is turned into UTF-8, and the
// mode letter "D" (delete the file when its last handle closes) becomes an
// unlink right after the open, which leaves the data reachable through every
// open handle; ReopenFile reaches the file through the stream's descriptor,
// so it works for such files too.
#pragma once

#include <cstdint>
#include <cstdio>

namespace ke {

// The C mode string that open-mode flags select, or null for a value without one.
const char* OpenModeString(uint32_t flags);

// Opens the file with the flags' mode; null for unknown flags or a failed open.
FILE* OpenFileW(const wchar_t* path, uint32_t flags);

// Opens the file of an open stream again with the flags' mode; null when the
// stream has no valid descriptor, the flags select no mode or the open fails.
FILE* ReopenFile(FILE* stream, uint32_t flags);

} // namespace ke
