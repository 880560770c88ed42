// TLogStream: the engine library's own text log, used by the older engine
// layers (physics, voxel renderer, pools, allocator) through the process-wide
// default stream gLog. Text goes to a console writer callback and optionally
// to a text file, with colour attributes, block indentation and a chained
// second stream that receives a copy of everything. Separate from the
// program's logger (Core/Log), which newer code uses. Numbers are formatted
// through the temporary-text ring (TmpStr.h). No lock: see gLog.
#pragma once

#include <cstdint>
#include <cstdio>

// Console text attributes (console colour values).
enum : uint16_t {
  KM_ATTR_DARK_RED = 4,
  KM_ATTR_DARK_GREEN = 2,
  KM_ATTR_DARK_BLUE = 1,
  KM_ATTR_DARK_MAGENTA = 5,
  KM_ATTR_DARK_YELLOW = 6,
  KM_ATTR_DARK_CYAN = 3,
  KM_ATTR_GREY = 7, // the default; every coloured message ends by setting it again
  KM_ATTR_WHITE = 15,
  KM_ATTR_RED = 12,    // errors
  KM_ATTR_GREEN = 10,  // success and summaries
  KM_ATTR_BLUE = 9,
  KM_ATTR_MAGENTA = 13,
  KM_ATTR_YELLOW = 14, // warnings
  KM_ATTR_CYAN = 11,
  KM_ATTR_UNDERSCORE = 0x8000,
  KM_ATTR_NONE = 255, // "no change"
};

using TLogConsoleWriter = void (*)(const char* text);

class TLogStream
{
public:
  static constexpr uint32_t kConsoleOutput = 0x1;
  static constexpr uint32_t kFileOutput = 0x2;
  static constexpr uint32_t kFlushAlways = 0x4;
  static constexpr uint32_t kReopenMode = 0x8; // open on demand, close after every line feed
  static constexpr uint32_t kIndentLevelMask = 0xff0;
  static constexpr uint32_t kIndentCharMask = 0xff000;
  static constexpr uint32_t kIndentWidthMask = 0xf00000;
  static constexpr uint32_t kLineStart = 0x1000000;
  static constexpr uint32_t kInitialFlags = 0x420001; // console on, ' ' × 4 per level
  static constexpr int kPathSize = 260;

  // The default writer: discards its text.
  static void DiscardWriter(const char* text);

  // The initial state with attributes 7; Init gives the same state.
  constexpr TLogStream() = default;
  // gLog's form: the initial state with the given attributes.
  constexpr explicit TLogStream(uint16_t attr) : mAttr(attr), mPrevAttr(attr) {}
  ~TLogStream() { CloseFile(); }
  TLogStream(const TLogStream&) = delete;
  TLogStream& operator=(const TLogStream&) = delete;

  void Init();
  // 0, or -1 when the file cannot be opened. A null or empty path only closes.
  int32_t OpenFile(const char* path, bool truncate);
  void CloseFile();
  void Flush();
  void SetFileOutput(bool on);
  void Write(const char* text);
  void WriteRaw(const char* text);
  TLogStream& SetAttr(uint16_t attr);

  int IndentLevel() const { return int((mFlags & kIndentLevelMask) >> 4); }
  void SetIndentLevel(int level);
  bool AtLineStart() const { return (mFlags & kLineStart) != 0; }
  void SetLineStart(bool on) { mFlags = on ? (mFlags | kLineStart) : (mFlags & ~kLineStart); }
  // True when a write would reach an output.
  bool OutputActive() const;

  TLogStream& operator<<(const char* text)
  {
    Write(text);
    return *this;
  }
  TLogStream& operator<<(int32_t value);
  TLogStream& operator<<(uint32_t value);
  TLogStream& operator<<(int64_t value);
  TLogStream& operator<<(uint64_t value);
  // long long is a distinct type from int64_t (long) here; 64-bit either way.
  TLogStream& operator<<(long long value) { return *this << static_cast<int64_t>(value); }
  TLogStream& operator<<(unsigned long long value) { return *this << static_cast<uint64_t>(value); }

  uint16_t mAttr = KM_ATTR_GREY;
  uint16_t mPrevAttr = KM_ATTR_GREY;
  TLogConsoleWriter mConsoleWriter = &DiscardWriter;
  char mPath[kPathSize] = {};
  FILE* mFile = nullptr;
  uint32_t mFlags = kInitialFlags;
  TLogStream* mNext = nullptr;
};

// The process-wide default stream, constant-initialised (attributes 0) so it
// is usable from any static initialiser. Written without a lock from any
// thread: concurrent pieces may interleave.
extern TLogStream gLog;

// An indented block: the title on its own line at the outer level, the lines
// inside one indent deeper, and the matching closer when the title ends with
// "{", "[", "(" or "<".
class TLogBlock
{
public:
  TLogBlock(TLogStream& stream, int32_t indent, const char* title = nullptr);
  TLogBlock(TLogStream* stream, int32_t indent, const char* title = nullptr) : TLogBlock(*stream, indent, title) {}
  ~TLogBlock();
  TLogBlock(const TLogBlock&) = delete;
  TLogBlock& operator=(const TLogBlock&) = delete;

private:
  TLogStream* mStream;
  int32_t mIndent;
  int32_t mTitleLength;
  uint8_t mOpener;
};
