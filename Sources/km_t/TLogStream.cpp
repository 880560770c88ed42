/*
 * Passes text through Write, which adds block indentation, to WriteRaw, which hands it to the
 * console writer, the file and the chained stream. Settings and the line-start state share mFlags.
 * Write updates that state only while the indent level is above zero; at level zero it passes text
 * straight on, so TLogBlock sets the flag itself after its title and closer. Numbers are turned
 * into text first and then take the same path.
 */
#include "TLogStream.h"

#include <cstring>

#include "TmpStr.h"

constinit TLogStream gLog(0);

void TLogStream::DiscardWriter(const char*) {}

void TLogStream::Init()
{
  CloseFile();
  mAttr = mPrevAttr = KM_ATTR_GREY;
  mConsoleWriter = &DiscardWriter;
  std::memset(mPath, 0, sizeof(mPath));
  mFlags = kInitialFlags;
  mNext = nullptr;
}

int32_t TLogStream::OpenFile(const char* path, bool truncate)
{
  CloseFile();
  if (!path || !*path) return 0;
  const size_t length = std::strlen(path);
  // A path too long for the buffer is opened but not kept; reopen mode goes on
  // using the previous one.
  if (length < size_t(kPathSize)) std::memcpy(mPath, path, length + 1);
  mFile = std::fopen(path, truncate ? "w" : "a");
  if (!mFile) return -1;
  mFlags |= kFileOutput;
  return 0;
}

void TLogStream::CloseFile()
{
  if (mFile) std::fclose(mFile);
  mFile = nullptr;
}

void TLogStream::Flush()
{
  if (mFile) std::fflush(mFile);
}

void TLogStream::SetFileOutput(bool on) { mFlags = on ? (mFlags | kFileOutput) : (mFlags & ~kFileOutput); }

void TLogStream::SetIndentLevel(int level)
{
  level = level < 0 ? 0 : (level > 255 ? 255 : level);
  // The level has eight bits, 4 to 11; a larger number would spill into the indent character,
  // hence the clamp to 255. Level 3 is stored as 0x30.
  mFlags = (mFlags & ~kIndentLevelMask) | (uint32_t(level) << 4);
}

bool TLogStream::OutputActive() const
{
  if ((mFlags & kConsoleOutput) && mConsoleWriter) return true;
  // Reopen mode counts as active with no file open, since WriteRaw opens it on demand.
  if (mFlags & kFileOutput) return mFile || (mFlags & kReopenMode);
  return false;
}

void TLogStream::Write(const char* text)
{
  if (!OutputActive() || !text) return;
  if (IndentLevel() == 0) {
    WriteRaw(text);
    return;
  }
  const int indentChar = int((mFlags & kIndentCharMask) >> 12);
  const int indentWidth = int((mFlags & kIndentWidthMask) >> 20);
  // A line feed only sets the flag; the indentation goes out with the next text, at the level in
  // force by then. Level 2 with width 4 gives 8 characters.
  while (*text) {
    if (AtLineStart()) {
      WriteRaw(TmpStrRepeat(indentChar, IndentLevel() * indentWidth));
      SetLineStart(false);
    }
    const char* lineFeed = std::strchr(text, '\n');
    if (!lineFeed) {
      WriteRaw(text);
      SetLineStart(false);
      return;
    }
    // The line has no terminator at its line feed, so it goes out in copied pieces: 150 characters
    // become 64, 64 and 22.
    while (text < lineFeed) {
      char piece[65];
      const size_t n = size_t(lineFeed - text) < 64 ? size_t(lineFeed - text) : 64;
      std::memcpy(piece, text, n);
      piece[n] = 0;
      WriteRaw(piece);
      text += n;
    }
    WriteRaw("\n");
    SetLineStart(true);
    ++text;
  }
}

void TLogStream::WriteRaw(const char* text)
{
  if (!text) return;
  if ((mFlags & kConsoleOutput) && mConsoleWriter) mConsoleWriter(text);
  if (mFlags & kFileOutput) {
    const bool reopen = (mFlags & kReopenMode) && mPath[0];
    // Append mode keeps the lines written before the file was last closed.
    if (reopen && !mFile) mFile = std::fopen(mPath, "a");
    // Backspace progress text belongs on the console only.
    if (mFile && !std::strchr(text, 8)) std::fprintf(mFile, "%s", text);
    if (reopen && mFile && std::strchr(text, '\n')) {
      std::fclose(mFile);
      mFile = nullptr;
    }
    if ((mFlags & kFlushAlways) && mFile) std::fflush(mFile);
  }
  // Through Write, so the chained stream adds its own indentation to text that already carries
  // this one's.
  if (mNext) mNext->Write(text);
}

TLogStream& TLogStream::SetAttr(uint16_t attr)
{
  if (attr != KM_ATTR_NONE) {
    mPrevAttr = mAttr;
    mAttr = attr;
  }
  if (mNext) mNext->SetAttr(attr);
  return *this;
}

// The number writers test the same outputs as Write (reopen mode included, so
// a line that begins with a number reaches a closed reopen-mode file too).
TLogStream& TLogStream::operator<<(int32_t value)
{
  if (OutputActive()) Write(TmpStrInt(value, 0, '0', 0));
  return *this;
}

TLogStream& TLogStream::operator<<(uint32_t value)
{
  if (OutputActive()) Write(TmpStrUInt(value, 0, '0', 0));
  return *this;
}

TLogStream& TLogStream::operator<<(int64_t value)
{
  if (OutputActive()) Write(TmpStrInt64(value, 0, '0', 0));
  return *this;
}

TLogStream& TLogStream::operator<<(uint64_t value)
{
  if (OutputActive()) Write(TmpStrUInt64(value, 0, '0', 0));
  return *this;
}

// mTitleLength tells three cases apart: -1 without a title, 0 for an empty one, otherwise its
// length. The destructor ends an unfinished line only in the last two.
TLogBlock::TLogBlock(TLogStream& stream, int32_t indent, const char* title)
  : mStream(&stream), mIndent(indent), mTitleLength(title ? int32_t(std::strlen(title)) : -1), mOpener(0)
{
  if (title && *title) {
    if (!stream.AtLineStart()) {
      stream.Write("\n");
      stream.SetLineStart(true);
    }
    stream.Write(title);
    // For the title "Mesh {" the length is 6, title[5] is the brace, and the destructor writes
    // "}".
    const char last = title[mTitleLength - 1];
    if (last == '{' || last == '[' || last == '(' || last == '<') mOpener = uint8_t(last);
    stream.Write("\n");
    stream.SetLineStart(true);
  }
  stream.SetIndentLevel(stream.IndentLevel() + indent);
}

TLogBlock::~TLogBlock()
{
  TLogStream& stream = *mStream;
  stream.SetIndentLevel(stream.IndentLevel() - mIndent);
  if (mTitleLength >= 0 && !stream.AtLineStart()) {
    stream.Write("\n");
    stream.SetLineStart(true);
  }
  if (mOpener) {
    const char closer[2] = {mOpener == '{' ? '}' : mOpener == '[' ? ']' : mOpener == '(' ? ')' : '>', 0};
    stream.Write(closer);
    stream.Write("\n");
    stream.SetLineStart(true);
  }
}
