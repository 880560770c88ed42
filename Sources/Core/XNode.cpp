// The node tree itself: structure, lookups and the lazily synchronised values.
#include "Core/XNode.h"

#include "Core/Text/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <new>
#include <ostream>
#include <stdexcept>
#include <type_traits>

namespace ke {

// Bump allocation in blocks that grow from 4 KiB to 1 MiB; nothing is given back before
// the whole arena goes. Nodes, child arrays and attribute maps live here, so building a
// tree costs no allocation per node and freeing it costs one per block. Full-size blocks
// of a freed tree are kept per thread (up to kSpareBudget) for the next large tree: read
// one document after another and the second one touches memory the process already has,
// instead of the kernel handing out fresh zeroed pages and taking them back each time.
class XNodeArena
{
public:
  XNodeArena() = default;
  XNodeArena(const XNodeArena&) = delete;
  XNodeArena& operator=(const XNodeArena&) = delete;
  ~XNodeArena()
  {
    while (mBlock) {
      Block* next = mBlock->next;
      Release(mBlock);
      mBlock = next;
    }
  }

  void* Allocate(size_t size)
  {
    size_t pad = static_cast<size_t>(-reinterpret_cast<uintptr_t>(mNext)) & (kAlign - 1);
    if (size + pad > static_cast<size_t>(mEnd - mNext)) {
      Grow(size);
      pad = 0;
    }
    void* p = mNext + pad;
    mNext += pad + size;
    return p;
  }

  // Bytes of text: no alignment.
  char* AllocateText(size_t size)
  {
    if (size > static_cast<size_t>(mEnd - mNext)) Grow(size);
    char* p = mNext;
    mNext += size;
    return p;
  }

  // Whether p points into one of the blocks.
  bool Holds(const void* p) const
  {
    const auto at = reinterpret_cast<uintptr_t>(p);
    for (const Block* block = mBlock; block; block = block->next) {
      const auto begin = reinterpret_cast<uintptr_t>(block + 1);
      if (at >= begin && at - begin < block->capacity) return true;
    }
    return false;
  }

private:
  // Nothing kept here needs more than a pointer's alignment; nodes then pack at 120 bytes.
  static constexpr size_t kAlign = alignof(void*);
  static constexpr size_t kFirstBlock = 4096;
  static constexpr size_t kLargestBlock = size_t(1) << 20;
  static constexpr size_t kSpareBudget = 16; // full-size blocks kept per thread
  // One larger block (a parsed document's own copy) is kept per thread up to this size.
  static constexpr size_t kLargestSpareBig = size_t(4) << 20;

  struct Block
  {
    Block* next;
    size_t capacity;
  };

  // Trivially destructible, so it stays usable while the thread (or the process) ends;
  // the closer frees what it holds and turns it off.
  struct SparePool
  {
    Block* head = nullptr;
    size_t count = 0;
    Block* big = nullptr;
    bool closed = false;
  };
  struct SparePoolCloser
  {
    bool armed = false; // set on use, so that the thread makes (and later ends) it
    ~SparePoolCloser()
    {
      SparePool& pool = Spares();
      while (pool.head) {
        Block* next = pool.head->next;
        std::free(pool.head);
        pool.head = next;
      }
      pool.count = 0;
      std::free(pool.big);
      pool.big = nullptr;
      pool.closed = true;
    }
  };
  static SparePool& Spares()
  {
    thread_local SparePool pool;
    return pool;
  }

  static void Release(Block* block)
  {
    SparePool& pool = Spares();
    if (block->capacity == kLargestBlock && pool.count < kSpareBudget && !pool.closed) {
      thread_local SparePoolCloser closer;
      closer.armed = true;
      block->next = pool.head;
      pool.head = block;
      ++pool.count;
      return;
    }
    if (block->capacity > kLargestBlock && block->capacity <= kLargestSpareBig && !pool.closed) {
      thread_local SparePoolCloser closer;
      closer.armed = true;
      // The larger of the two stays.
      if (pool.big && pool.big->capacity >= block->capacity) {
        std::free(block);
        return;
      }
      std::free(pool.big);
      pool.big = block;
      return;
    }
    std::free(block);
  }

  void Grow(size_t size)
  {
    size_t capacity = mBlockSize;
    if (mBlockSize < kLargestBlock) mBlockSize *= 2;
    if (capacity < size) capacity = size;
    Block* block = nullptr;
    SparePool& pool = Spares();
    if (capacity == kLargestBlock && pool.head) {
      block = pool.head;
      pool.head = block->next;
      --pool.count;
    } else if (capacity > kLargestBlock && pool.big && pool.big->capacity >= capacity) {
      block = pool.big;
      pool.big = nullptr;
    } else {
      block = static_cast<Block*>(std::malloc(sizeof(Block) + capacity));
      if (!block) throw std::bad_alloc();
      block->capacity = capacity;
    }
    block->next = mBlock;
    mBlock = block;
    mNext = reinterpret_cast<char*>(block + 1);
    mEnd = mNext + block->capacity;
  }

  Block* mBlock = nullptr;
  char* mNext = nullptr;
  char* mEnd = nullptr;
  size_t mBlockSize = kFirstBlock;
};

static_assert(alignof(XNode) <= alignof(void*) && alignof(XNode::Attribute) <= alignof(void*) &&
              alignof(XNode::AttributeMap) <= alignof(void*));

// ---------------------------------------------------------------------------------------
// Texts

namespace {

[[noreturn]] void ThrowTooLong() { throw std::length_error("XNodeStr: text longer than 2 GiB"); }

} // namespace

XNodeStr::XNodeStr(XNodeStr&& o)
{
  if (o.mArena) {
    assign(o.view()); // the tree may go before this copy
    return;
  }
  TakeFrom(o);
}

XNodeStr& XNodeStr::operator=(XNodeStr&& o)
{
  if (this == &o) return *this;
  if (mArena != o.mArena) return assign(o.view());
  // Both on the heap, or both in one tree: the bytes change hands.
  if (!mArena && mCapacity) FreeHeap();
  TakeFrom(o);
  return *this;
}

void XNodeStr::TakeFrom(XNodeStr& o) noexcept
{
  mData = o.mData;
  mSize = o.mSize;
  mCapacity = o.mCapacity;
  mHasNul = o.mHasNul;
  o.mData = "";
  o.mSize = 0;
  o.mCapacity = 0;
  o.mHasNul = 0;
}

void XNodeStr::FreeHeap() noexcept { std::free(const_cast<char*>(mData)); }

// Makes the text its first `keep` bytes followed by n bytes from src (n copies of fill
// when src is null). New storage is taken when the text outgrows its own; the old is let
// go only once the bytes are in place (arena storage not before the tree goes), so a
// source that points into this text, or elsewhere in the tree, stays readable meanwhile.
void XNodeStr::Compose(size_t keep, const char* src, size_t n, char fill)
{
  if (n > kMaxSize - keep) ThrowTooLong();
  const size_t total = keep + n;
  char* data = const_cast<char*>(mData);
  size_t capacity = mCapacity;
  const bool fresh = total > capacity;
  if (fresh) {
    // Appends grow geometrically; an assignment takes what it needs.
    capacity = keep ? std::max(total, std::min(capacity * 2, kMaxSize)) : total;
    if (mArena) {
      data = mArena->AllocateText(capacity + 1);
    } else {
      data = static_cast<char*>(std::malloc(capacity + 1));
      if (!data) throw std::bad_alloc();
    }
    if (keep) std::memcpy(data, mData, keep);
  }
  if (src) std::memmove(data + keep, src, n);
  else std::memset(data + keep, fill, n);
  data[total] = 0;
  const bool hasNul = (keep && mHasNul) || (src ? std::memchr(data + keep, 0, n) != nullptr : fill == 0);
  if (fresh) {
    if (!mArena && mCapacity) FreeHeap();
    mData = data;
    mCapacity = static_cast<uint32_t>(capacity);
  }
  mSize = static_cast<uint32_t>(total);
  mHasNul = hasNul;
}

XNodeStr& XNodeStr::assign(std::string_view s)
{
  if (s.empty()) clear();
  else Compose(0, s.data(), s.size(), 0);
  return *this;
}

XNodeStr& XNodeStr::assign(size_t n, char c)
{
  if (n == 0) clear();
  else Compose(0, nullptr, n, c);
  return *this;
}

XNodeStr& XNodeStr::append(std::string_view s)
{
  if (!s.empty()) Compose(mSize, s.data(), s.size(), 0);
  return *this;
}

XNodeStr& XNodeStr::append(size_t n, char c)
{
  if (n) Compose(mSize, nullptr, n, c);
  return *this;
}

void XNodeStr::clear() noexcept
{
  mSize = 0;
  mHasNul = 0;
  if (mCapacity) const_cast<char*>(mData)[0] = 0;
  else mData = "";
}

std::string XNodeStr::Concat(std::string_view a, std::string_view b)
{
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

std::ostream& operator<<(std::ostream& os, const XNodeStr& s) { return os << s.view(); }

// ---------------------------------------------------------------------------------------

// Name to entry position of a map with many attributes: open addressing over the
// positions, so it stays valid when the entries move and lives in the arena like them.
struct XNode::AttributeMap::Index
{
  uint32_t* slots; // entry position + 1; 0 is empty
  uint32_t mask;
};

namespace {

constexpr uint32_t kIndexedAttributes = 16;

const XNode::Value& EmptyValue()
{
  static const XNode::Value empty = [] {
    XNode::Value v;
    v.kind = XNode::ValueKind::Text;
    v.synced = true; // classified as plain text: reads as "", 0, 0.0 and false
    return v;
  }();
  return empty;
}

// Truncation toward zero that stays defined for values outside the 64-bit range: they
// saturate, NaN reads as 0.
int64_t TruncateToInt64(double d)
{
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (d < -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

void ClassifyText(XNode::Value& v)
{
  if (v.text == "true") {
    v.kind = XNode::ValueKind::Bool;
    v.number.i = 0;
    v.number.b = true;
    return;
  }
  if (v.text == "false") {
    v.kind = XNode::ValueKind::Bool;
    v.number.i = 0;
    v.number.b = false;
    return;
  }
  int64_t i = 0;
  // "-0" is what a negative zero float writes as: as the integer 0 it would lose its sign.
  if (str::ParseInt64(v.text, i) && !(i == 0 && v.text.find('-') != std::string::npos)) {
    v.kind = XNode::ValueKind::Int;
    v.number.i = i;
    return;
  }
  double d = 0.0;
  if (str::ParseDouble(v.text, d)) {
    v.kind = XNode::ValueKind::Double;
    v.number.d = d;
  }
}

void PrepareTyped(XNode::Value& v)
{
  if (v.kind == XNode::ValueKind::Text && !v.synced) XNode::ParseValue(v);
}

} // namespace

namespace {

size_t HashName(std::string_view name) { return std::hash<std::string_view>()(name); }

template <typename TIndex>
void IndexInsert(TIndex& index, const XNode::Attribute* entries, uint32_t position)
{
  size_t i = HashName(entries[position].first) & index.mask;
  while (index.slots[i]) i = (i + 1) & index.mask;
  index.slots[i] = position + 1;
}

} // namespace

XNode::Attribute* XNode::AttributeMap::find(std::string_view attributeName)
{
  if (mIndex) {
    for (size_t i = HashName(attributeName) & mIndex->mask;; i = (i + 1) & mIndex->mask) {
      const uint32_t slot = mIndex->slots[i];
      if (slot == 0) return nullptr;
      if (mData[slot - 1].first == attributeName) return mData + slot - 1;
    }
  }
  for (uint32_t i = 0; i < mSize; ++i)
    if (mData[i].first == attributeName) return mData + i;
  return nullptr;
}

const XNode::Attribute* XNode::AttributeMap::find(std::string_view attributeName) const
{
  return const_cast<AttributeMap*>(this)->find(attributeName);
}

// Everything a node keeps in the arena is trivially destructible or, like its texts,
// owns nothing beyond the arena: no node is visited when a tree goes.
static_assert(std::is_trivially_destructible_v<XNode::ChildList> &&
              std::is_trivially_destructible_v<XNode::AttributesPtr> &&
              std::is_trivially_destructible_v<XNode::AttributeMap>);

XNode::XNode(XNodeArena* arena, bool loadingFlag) : loading(loadingFlag), mArena(arena)
{
  name.mArena = arena;
  value.text.mArena = arena;
}

XNode::~XNode()
{
  if (mOwnsArena) delete mArena;
}

XNodeArena& XNode::Arena()
{
  if (!mArena) {
    mArena = new XNodeArena();
    mOwnsArena = true;
  }
  return *mArena;
}

char* XNode::AllocateText(size_t n) { return Arena().AllocateText(n); }

char* XNode::ClearAndCopyIn(std::string_view text)
{
  std::string kept;
  if (mOwnsArena && !text.empty() && mArena->Holds(text.data())) {
    kept.assign(text);
    text = kept;
  }
  Clear(true);
  char* copy = AllocateText(text.size() + 1);
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

void XNode::DestroyContents()
{
  // What the children and attributes hold stays in the arena until the tree goes.
  children.mSize = 0;
  attributes.mMap = nullptr;
}

void XNode::ReserveChildren(size_t n)
{
  const size_t wanted = size_t(children.mSize) + n;
  if (wanted <= children.mCapacity) return;
  if (wanted > std::numeric_limits<uint32_t>::max()) throw std::length_error("XNode: too many children");
  auto* data = static_cast<ChildPtr*>(Arena().Allocate(wanted * sizeof(ChildPtr)));
  if (children.mSize) std::memcpy(static_cast<void*>(data), children.mData, children.mSize * sizeof(ChildPtr));
  children.mData = data;
  children.mCapacity = static_cast<uint32_t>(wanted);
}

XNode& XNode::AddChild(std::string_view childName)
{
  // The slot first: when it cannot be made, no child exists yet.
  if (children.mSize == children.mCapacity) ReserveChildren(children.mCapacity ? children.mCapacity : 4);
  XNodeArena& arena = Arena();
  void* memory = arena.Allocate(sizeof(XNode));
  XNode* child = new (memory) XNode(&arena, loading);
  child->name.assign(childName);
  children.mData[children.mSize++].mNode = child;
  return *child;
}

XNode& XNode::AddArrayItem()
{
  XNode& item = AddChild(std::string_view());
  XNodeStrAccess::SetConstant(item.name, std::string_view("v", 1));
  return item;
}

XNode* XNode::FindChild(std::string_view childName)
{
  const size_t n = children.size();
  if (n == 0) return nullptr;
  size_t i = cursor;
  for (size_t tries = 0; tries < n; ++tries) {
    const size_t j = i < n ? i : 0;
    if (children.mData[j].mNode->name == childName) {
      cursor = static_cast<uint32_t>(j + 1);
      return children.mData[j].mNode;
    }
    i = j + 1;
  }
  return nullptr;
}

XNode& XNode::GetRoot()
{
  if (XNode* root = FindChild("kelvane")) return *root;
  if (loading) return *this;
  return AddChild("kelvane");
}

XNode* XNode::FindTypedRoot(std::string_view typeName)
{
  XNode& root = GetRoot();
  if (root.attributes && root.attributes->count("type")) return root.GetAttribute("type").text == typeName ? &root : nullptr;
  if (root.children.empty()) return nullptr;
  XNode* first = root.children.front().get();
  return first->GetAttribute("type").text == typeName ? first : nullptr;
}

void XNode::Clear(bool loadingFlag)
{
  name.clear();
  value.text.clear();
  value.kind = ValueKind::Object;
  value.synced = true;
  value.number.i = 0;
  DestroyContents();
  if (mOwnsArena) {
    // The whole tree goes: so do its blocks.
    delete mArena;
    mArena = nullptr;
    mOwnsArena = false;
    children.mData = nullptr;
    children.mCapacity = 0;
  }
  loading = loadingFlag;
  cursor = 0;
}

XNode::Attribute& XNode::AttributeEntry(std::string_view attributeName, bool nameInTree)
{
  if (!attributes.mMap) {
    XNodeArena& arena = Arena();
    attributes.mMap = new (arena.Allocate(sizeof(AttributeMap))) AttributeMap();
    attributes.mMap->mArena = &arena;
  }
  AttributeMap& map = *attributes.mMap;
  Attribute* entry = map.find(attributeName);
  if (!entry) {
    if (map.mSize == map.mCapacity) {
      const uint32_t capacity = map.mCapacity ? map.mCapacity * 2 : 4;
      auto* data = static_cast<Attribute*>(map.mArena->Allocate(size_t(capacity) * sizeof(Attribute)));
      // Arena texts refer to nothing inside themselves: the entries move as bytes.
      if (map.mSize) std::memcpy(static_cast<void*>(data), static_cast<const void*>(map.mData), map.mSize * sizeof(Attribute));
      map.mData = data;
      map.mCapacity = capacity;
    }
    entry = new (map.mData + map.mSize) Attribute();
    entry->first.mArena = map.mArena;
    entry->second.text.mArena = map.mArena;
    if (nameInTree) XNodeStrAccess::SetView(entry->first, attributeName.data(), attributeName.size(), true);
    else entry->first.assign(attributeName);
    ++map.mSize;
    if (map.mIndex && size_t(map.mSize) * 2 <= size_t(map.mIndex->mask) + 1) {
      IndexInsert(*map.mIndex, map.mData, map.mSize - 1);
    } else if (map.mSize > kIndexedAttributes) {
      // (Re)built at twice the entries' room, so probes stay short.
      size_t slots = 64;
      while (slots < size_t(map.mCapacity) * 2) slots *= 2;
      auto* index = static_cast<AttributeMap::Index*>(map.mArena->Allocate(sizeof(AttributeMap::Index)));
      index->slots = static_cast<uint32_t*>(map.mArena->Allocate(slots * sizeof(uint32_t)));
      std::memset(index->slots, 0, slots * sizeof(uint32_t));
      index->mask = static_cast<uint32_t>(slots - 1);
      for (uint32_t i = 0; i < map.mSize; ++i) IndexInsert(*index, map.mData, i);
      map.mIndex = index;
    }
  }
  return *entry;
}

void XNode::SetAttribute(std::string_view attributeName, std::string_view text)
{
  Value& v = AttributeEntry(attributeName, false).second;
  v.kind = ValueKind::Text;
  v.text.assign(text);
  v.number.i = 0;
  v.synced = false;
}

const XNode::Value& XNode::GetAttribute(std::string_view attributeName)
{
  if (attributes)
    if (Attribute* a = attributes->find(attributeName)) return EnsureParsed(a->second);
  return EmptyValue();
}

std::string XNode::GetTypeAttribute()
{
  if (attributes)
    if (Attribute* a = attributes->find("type")) return EnsureParsed(a->second).text;
  if (XNode* child = FindChild("type")) return EnsureParsed(child->value).text;
  return {};
}

void XNode::ParseValue(Value& v)
{
  v.synced = true;
  switch (v.kind) {
    case ValueKind::Text:
      ClassifyText(v);
      break;
    case ValueKind::Int: {
      char buffer[32];
      v.text.assign(buffer, static_cast<size_t>(fmt::format_to(buffer, "{}", v.number.i) - buffer));
      break;
    }
    case ValueKind::UInt: {
      char buffer[32];
      v.text.assign(buffer, static_cast<size_t>(fmt::format_to(buffer, "{}", v.number.u) - buffer));
      break;
    }
    case ValueKind::Double: {
      // The %.15g form of a standard text stream, independent of the process locale.
      char buffer[64];
      v.text.assign(buffer, static_cast<size_t>(fmt::format_to(buffer, "{:.15g}", v.number.d) - buffer));
      break;
    }
    case ValueKind::Bool:
      if (v.number.b) XNodeStrAccess::SetConstant(v.text, "true");
      else XNodeStrAccess::SetConstant(v.text, "false");
      break;
    case ValueKind::Array:
    case ValueKind::Object:
    case ValueKind::Null:
      v.text.clear();
      break;
  }
}

XNode::Value& XNode::EnsureParsed(Value& v)
{
  if (v.kind != ValueKind::Text && !v.synced) ParseValue(v);
  return v;
}

int64_t XNode::GetInt(Value& v)
{
  PrepareTyped(v);
  switch (v.kind) {
    case ValueKind::Int: return v.number.i;
    case ValueKind::UInt: return static_cast<int64_t>(v.number.u); // keeps the bits for unsigned fields
    case ValueKind::Double: return TruncateToInt64(v.number.d);
    default: return 0;
  }
}

double XNode::GetDouble(Value& v)
{
  PrepareTyped(v);
  switch (v.kind) {
    case ValueKind::Double: return v.number.d;
    case ValueKind::Int: return static_cast<double>(v.number.i);
    case ValueKind::UInt: return static_cast<double>(v.number.u);
    default: return 0.0;
  }
}

bool XNode::GetBool(Value& v)
{
  PrepareTyped(v);
  return v.kind == ValueKind::Bool && v.number.b;
}

int64_t XNode::GetInt(const Value& v)
{
  Value copy = v;
  return GetInt(copy);
}

double XNode::GetDouble(const Value& v)
{
  Value copy = v;
  return GetDouble(copy);
}

bool XNode::GetBool(const Value& v)
{
  Value copy = v;
  return GetBool(copy);
}

void XNode::SetInt(Value& v, int64_t i)
{
  v.kind = ValueKind::Int;
  v.number.i = i;
  v.synced = false;
  v.text.clear();
}

void XNode::SetDouble(Value& v, double d)
{
  v.kind = ValueKind::Double;
  v.number.d = d;
  v.synced = false;
  v.text.clear();
}

void XNode::SetBool(Value& v, bool b)
{
  v.kind = ValueKind::Bool;
  v.number.i = 0;
  v.number.b = b;
  v.synced = false;
  v.text.clear();
}

void XNode::SetString(Value& v, std::string_view s)
{
  v.kind = ValueKind::Text;
  v.text.assign(s);
  v.synced = false;
}

void XNode::ClearValueText(Value& v)
{
  v.kind = ValueKind::Array;
  v.synced = true;
  v.text.clear();
  v.number.i = 0;
}

void XNode::ClearValueTextAlt(Value& v)
{
  v.kind = ValueKind::Object;
  v.synced = true;
  v.text.clear();
  v.number.i = 0;
}

void XNode::ClearValueTextAlt2(Value& v)
{
  v.kind = ValueKind::Null;
  v.synced = true;
  v.text.clear();
  v.number.i = 0;
}

} // namespace ke
