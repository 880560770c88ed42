// TObjRef: the string handle of the older engine layers. Records keep names
// and paths as a handle into one process-wide table of _TStr2Elm slots; each
// slot owns its text buffer, from nine TCont size-class pools up to 192 bytes
// and from the heap above. A handle owns its slot until it is released: it is
// move-only, since copies would release the same slot twice. Not locked: one
// thread at a time, like the pools it draws on.
#pragma once

#include <cstdint>

class TLogStream;

struct _TStr2Elm
{
  template <int N>
  struct _Buf
  {
    char bytes[N];
  };

  char* buffer = nullptr;
  int32_t capacity = -1; // while the slot is free: the next free slot index

  // The buffer capacity class for a need of n bytes (text plus terminator);
  // -1 when n cannot be served.
  static int32_t CapacityFor(int64_t n);

  // Makes the buffer hold n bytes, keeping the text when keep is set; n < 1
  // frees it. -1 when the size-class pool is gone (process exit) or n is
  // beyond any buffer.
  int32_t Resize(int64_t n, bool keep);
  void FreeBuf();
};

struct TStr2Table
{
  static constexpr int32_t kGrowth = 2048;

  _TStr2Elm* slots = nullptr;
  int32_t count = 0;
  int32_t freeHead = -1;
  uint8_t initialised = 0;

  static TStr2Table& Get();

  // A fresh slot index (never 0); the table grows by 2048 slots at a time.
  int32_t AllocSlot();
  // Frees the slot's buffer and puts it at the front of the free list.
  void FreeSlot(int32_t index);
  bool IsSlot(int32_t index) const { return index >= 1 && index < count; }
};

class TObjRef
{
public:
  TObjRef() = default;
  ~TObjRef() { Release(); }
  TObjRef(TObjRef&& other) noexcept : mIndex(other.mIndex), mText(other.mText) { other.Reset(); }
  TObjRef& operator=(TObjRef&& other) noexcept;
  TObjRef(const TObjRef&) = delete;
  TObjRef& operator=(const TObjRef&) = delete;

  void Reset()
  {
    mIndex = -1;
    mText = nullptr;
  }
  void Release();
  const char* Get() const;

  // 0, or -1 when no slot or buffer could be had. The source text may lie in
  // this handle's own buffer.
  int32_t Set(const char* text);
  int32_t Append(const char* text);
  int32_t SetConcat(const char* a, const char* b);
  // Room for n characters and a terminator; the buffer is then written through Buffer().
  int32_t Reserve(int32_t n, bool keep);
  char* Buffer() const;

  int32_t Index() const { return mIndex; }
  // The text as of the last change; null without text.
  const char* Text() const { return mText; }

private:
  _TStr2Elm* Slot() const;
  bool TakeSlot();
  bool Aliases(const char* text) const;

  int32_t mIndex = -1;
  const char* mText = nullptr;
};

// Writes the handle's text when the stream has an active output.
TLogStream& operator<<(TLogStream& stream, const TObjRef& ref);
