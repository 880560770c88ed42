#include "TObjRef.h"

#include <cstring>
#include <string>

#include "TCont.h"
#include "TLogStream.h"

namespace {

// The table lives for the whole process; reachable through this static.
constinit TStr2Table gStr2Table;

template <int N>
char* PoolBuf()
{
  auto* pool = TCont::Instance<_TStr2Elm::_Buf<N>>();
  return pool ? pool->Alloc()->bytes : nullptr;
}

template <int N>
void PoolFree(char* buffer)
{
  if (auto* pool = TCont::Instance<_TStr2Elm::_Buf<N>>())
    pool->Free(reinterpret_cast<_TStr2Elm::_Buf<N>*>(buffer));
}

char* AllocBuffer(int32_t capacity)
{
  switch (capacity) {
  case 8: return PoolBuf<8>();
  case 12:
  case 16: return PoolBuf<16>();
  case 24: return PoolBuf<24>();
  case 32: return PoolBuf<32>();
  case 48: return PoolBuf<48>();
  case 64: return PoolBuf<64>();
  case 96: return PoolBuf<96>();
  case 128: return PoolBuf<128>();
  case 192: return PoolBuf<192>();
  default: return new char[size_t(capacity)];
  }
}

} // namespace

int32_t _TStr2Elm::CapacityFor(int64_t n)
{
  if (n > (int64_t(1) << 30)) return -1;
  int64_t power = 1;
  while (power < n) power <<= 1;
  int64_t c = power >= 4 && 3 * (power >> 2) >= n ? 3 * (power >> 2) : power;
  if (c < 8) c = 8;
  if (c == 12) c = 16;
  return int32_t(c);
}

void _TStr2Elm::FreeBuf()
{
  if (buffer) {
    switch (capacity) {
    case 8: PoolFree<8>(buffer); break;
    case 12:
    case 16: PoolFree<16>(buffer); break;
    case 24: PoolFree<24>(buffer); break;
    case 32: PoolFree<32>(buffer); break;
    case 48: PoolFree<48>(buffer); break;
    case 64: PoolFree<64>(buffer); break;
    case 96: PoolFree<96>(buffer); break;
    case 128: PoolFree<128>(buffer); break;
    case 192: PoolFree<192>(buffer); break;
    default:
      if (capacity >= 193) delete[] buffer;
      break;
    }
  }
  buffer = nullptr;
  capacity = -1;
}

int32_t _TStr2Elm::Resize(int64_t n, bool keep)
{
  if (n < 1) {
    FreeBuf();
    return 0;
  }
  const int32_t c = CapacityFor(n);
  if (c < 0) return -1;
  if (c == capacity) return 0;
  char* fresh = AllocBuffer(c);
  if (!fresh) return -1;
  if (keep && buffer && capacity > 0) {
    if (capacity >= c) {
      std::memcpy(fresh, buffer, size_t(c - 1));
      fresh[c - 1] = 0;
    } else {
      std::memcpy(fresh, buffer, size_t(capacity));
    }
  }
  FreeBuf();
  buffer = fresh;
  capacity = c;
  return 0;
}

TStr2Table& TStr2Table::Get()
{
  if (!gStr2Table.initialised) {
    gStr2Table.slots = nullptr;
    gStr2Table.count = 0;
    gStr2Table.freeHead = -1;
    gStr2Table.initialised = 1;
  }
  return gStr2Table;
}

int32_t TStr2Table::AllocSlot()
{
  for (;;) {
    if (freeHead == -1) {
      auto* grown = new _TStr2Elm[size_t(count) + kGrowth];
      for (int32_t i = 0; i < count; ++i) grown[i] = slots[i];
      delete[] slots;
      slots = grown;
      for (int32_t i = count; i < count + kGrowth - 1; ++i) slots[i].capacity = i + 1;
      slots[count + kGrowth - 1].capacity = -1;
      freeHead = count;
      count += kGrowth;
    }
    const int32_t i = freeHead;
    freeHead = slots[i].capacity;
    if (i == 0) continue; // slot 0 means "no slot" and is never handed out
    slots[i] = _TStr2Elm{};
    return i;
  }
}

void TStr2Table::FreeSlot(int32_t index)
{
  if (!IsSlot(index)) return;
  slots[index].FreeBuf();
  slots[index].capacity = freeHead;
  freeHead = index;
}

TObjRef& TObjRef::operator=(TObjRef&& other) noexcept
{
  if (this != &other) {
    Release();
    mIndex = other.mIndex;
    mText = other.mText;
    other.Reset();
  }
  return *this;
}

_TStr2Elm* TObjRef::Slot() const
{
  TStr2Table& table = TStr2Table::Get();
  return table.IsSlot(mIndex) ? &table.slots[mIndex] : nullptr;
}

bool TObjRef::TakeSlot()
{
  if (Slot()) return true;
  mIndex = TStr2Table::Get().AllocSlot();
  return mIndex > 0;
}

bool TObjRef::Aliases(const char* text) const
{
  const _TStr2Elm* slot = Slot();
  if (!slot || !slot->buffer || !text) return false;
  const auto p = reinterpret_cast<uintptr_t>(text);
  const auto b = reinterpret_cast<uintptr_t>(slot->buffer);
  return p >= b && p < b + uintptr_t(slot->capacity);
}

void TObjRef::Release()
{
  TStr2Table::Get().FreeSlot(mIndex);
  Reset();
}

const char* TObjRef::Get() const
{
  const _TStr2Elm* slot = Slot();
  return slot ? slot->buffer : nullptr;
}

char* TObjRef::Buffer() const
{
  const _TStr2Elm* slot = Slot();
  return slot ? slot->buffer : nullptr;
}

int32_t TObjRef::Set(const char* text)
{
  if (!text) {
    Release();
    return 0;
  }
  if (const _TStr2Elm* slot = Slot(); slot && slot->buffer == text) return 0;
  // A text inside our own buffer would be freed by the resize: copy it first.
  std::string copy;
  if (Aliases(text)) text = copy.assign(text).c_str();
  mText = nullptr;
  if (!TakeSlot()) return -1;
  const size_t length = std::strlen(text);
  _TStr2Elm& slot = TStr2Table::Get().slots[mIndex];
  if (slot.Resize(int64_t(length) + 1, false) != 0) return -1;
  std::memcpy(slot.buffer, text, length + 1);
  mText = slot.buffer;
  return 0;
}

int32_t TObjRef::Append(const char* text)
{
  if (!TakeSlot()) return -1;
  if (!text) return 0;
  std::string copy;
  if (Aliases(text)) text = copy.assign(text).c_str();
  _TStr2Elm& slot = TStr2Table::Get().slots[mIndex];
  const size_t old = slot.buffer ? std::strlen(slot.buffer) : 0;
  const size_t added = std::strlen(text);
  mText = nullptr;
  if (slot.Resize(int64_t(old) + 1 + int64_t(added), true) != 0) return -1;
  std::memcpy(slot.buffer + old, text, added);
  // A buffer that was new holds whatever its pool element held: terminate always.
  slot.buffer[old + added] = 0;
  mText = slot.buffer;
  return 0;
}

int32_t TObjRef::SetConcat(const char* a, const char* b)
{
  std::string copyA, copyB;
  if (Aliases(a)) a = copyA.assign(a).c_str();
  if (Aliases(b)) b = copyB.assign(b).c_str();
  // Meant for an empty handle; one that holds a slot gives it back first
  // rather than losing it.
  Release();
  if (!TakeSlot()) return -1;
  if (!a && !b) return 0;
  const size_t la = a ? std::strlen(a) : 0;
  const size_t lb = b ? std::strlen(b) : 0;
  _TStr2Elm& slot = TStr2Table::Get().slots[mIndex];
  if (slot.Resize(int64_t(la + lb) + 1, false) != 0) return -1;
  if (la) std::memcpy(slot.buffer, a, la);
  if (lb) std::memcpy(slot.buffer + la, b, lb);
  slot.buffer[la + lb] = 0;
  mText = slot.buffer;
  return 0;
}

int32_t TObjRef::Reserve(int32_t n, bool keep)
{
  mText = nullptr;
  if (!TakeSlot()) return -1;
  _TStr2Elm& slot = TStr2Table::Get().slots[mIndex];
  if (slot.Resize(int64_t(n) + 1, keep) != 0) return -1;
  mText = slot.buffer;
  return 0;
}

TLogStream& operator<<(TLogStream& stream, const TObjRef& ref)
{
  // OutputActive also holds for a stream in reopen mode, whose file is open only during
  // each write: testing for an open file would drop the handle's text from such a log.
  if (stream.OutputActive()) {
    if (const char* text = ref.Get()) stream.Write(text);
  }
  return stream;
}
