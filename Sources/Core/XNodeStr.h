// ke::XNodeStr: the text of a node's name, value or attribute. Inside a tree it lives in
// the tree's arena (copied there, or a view of the arena's own copy of the parsed text),
// so freeing a tree releases its blocks without visiting a node. Outside a tree (the top
// node's own name and value, a copied Value) it owns a heap buffer like std::string.
//
// It reads like a std::string_view and takes assignments like a std::string: from
// std::string, std::string_view, const char* or another XNodeStr (also one that points
// into the same tree: the new text is copied before the old one is let go). The bytes are
// always followed by a NUL (c_str), and may hold NULs themselves. fmt formats it as a
// string through its conversion to std::string_view.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

namespace ke {

class XNodeArena;

class XNodeStr
{
public:
  using size_type = size_t;
  static constexpr size_t npos = std::string_view::npos;
  static constexpr size_t kMaxSize = (size_t(1) << 31) - 2; // longer: std::length_error

  XNodeStr() noexcept = default;
  XNodeStr(std::string_view s) { assign(s); }
  XNodeStr(const std::string& s) { assign(std::string_view(s)); }
  XNodeStr(const char* s) { assign(std::string_view(s)); }
  // Copies and moves out of a tree make a standalone (heap) copy: the tree may go first.
  XNodeStr(const XNodeStr& o) { assign(o.view()); }
  XNodeStr(XNodeStr&& o);
  ~XNodeStr()
  {
    if (!mArena && mCapacity) FreeHeap();
  }

  // Assignment keeps where this text lives (its tree, or the heap).
  XNodeStr& operator=(const XNodeStr& o) { return assign(o.view()); }
  XNodeStr& operator=(XNodeStr&& o);
  XNodeStr& operator=(std::string_view s) { return assign(s); }
  XNodeStr& operator=(const std::string& s) { return assign(std::string_view(s)); }
  XNodeStr& operator=(const char* s) { return assign(std::string_view(s)); }

  XNodeStr& assign(std::string_view s);
  XNodeStr& assign(const char* s, size_t n) { return assign(std::string_view(s, n)); }
  XNodeStr& assign(size_t n, char c);
  XNodeStr& append(std::string_view s);
  XNodeStr& append(size_t n, char c);
  XNodeStr& operator+=(std::string_view s) { return append(s); }
  XNodeStr& operator+=(char c) { return append(1, c); }
  void push_back(char c) { append(1, c); }
  void clear() noexcept;

  const char* data() const noexcept { return mData; }
  const char* c_str() const noexcept { return mData; }
  size_t size() const noexcept { return mSize; }
  size_t length() const noexcept { return mSize; }
  bool empty() const noexcept { return mSize == 0; }
  // Whether a NUL is among the bytes (kept on every change, so writers need not scan).
  bool HasNul() const noexcept { return mHasNul; }
  const char* begin() const noexcept { return mData; }
  const char* end() const noexcept { return mData + mSize; }
  char operator[](size_t i) const noexcept { return mData[i]; }
  char front() const noexcept { return mData[0]; }
  char back() const noexcept { return mData[mSize - 1]; }

  std::string_view view() const noexcept { return std::string_view(mData, mSize); }
  operator std::string_view() const noexcept { return view(); }
  operator std::string() const { return std::string(mData, mSize); }
  std::string str() const { return std::string(mData, mSize); }

  size_t find(std::string_view s, size_t pos = 0) const noexcept { return view().find(s, pos); }
  size_t find(char c, size_t pos = 0) const noexcept { return view().find(c, pos); }
  size_t rfind(std::string_view s, size_t pos = npos) const noexcept { return view().rfind(s, pos); }
  size_t rfind(char c, size_t pos = npos) const noexcept { return view().rfind(c, pos); }
  bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
  bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
  int compare(std::string_view s) const noexcept { return view().compare(s); }
  std::string substr(size_t pos = 0, size_t n = npos) const { return std::string(view().substr(pos, n)); }

  friend bool operator==(const XNodeStr& a, const XNodeStr& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const XNodeStr& a, std::string_view b) noexcept { return a.view() == b; }
  friend bool operator==(const XNodeStr& a, const char* b) noexcept { return a.view() == std::string_view(b); }
  friend bool operator==(const XNodeStr& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const XNodeStr& a, const XNodeStr& b) noexcept
  {
    return a.view() <=> b.view();
  }
  friend std::strong_ordering operator<=>(const XNodeStr& a, std::string_view b) noexcept { return a.view() <=> b; }
  friend std::strong_ordering operator<=>(const XNodeStr& a, const char* b) noexcept
  {
    return a.view() <=> std::string_view(b);
  }
  friend std::strong_ordering operator<=>(const XNodeStr& a, const std::string& b) noexcept
  {
    return a.view() <=> std::string_view(b);
  }
  friend std::string operator+(const XNodeStr& a, std::string_view b) { return Concat(a.view(), b); }
  friend std::string operator+(std::string_view a, const XNodeStr& b) { return Concat(a, b.view()); }
  friend std::string operator+(const XNodeStr& a, const char* b) { return Concat(a.view(), b); }
  friend std::string operator+(const char* a, const XNodeStr& b) { return Concat(a, b.view()); }
  friend std::string operator+(const XNodeStr& a, const std::string& b) { return Concat(a.view(), b); }
  friend std::string operator+(const std::string& a, const XNodeStr& b) { return Concat(a, b.view()); }
  friend std::string operator+(const XNodeStr& a, char b) { return Concat(a.view(), std::string_view(&b, 1)); }

private:
  friend class XNode;
  friend struct XNodeStrAccess;

  // A text in the given tree's arena (empty until assigned).
  explicit XNodeStr(XNodeArena* arena) noexcept : mArena(arena) {}

  static std::string Concat(std::string_view a, std::string_view b);
  void Compose(size_t keep, const char* src, size_t n, char fill);
  void TakeFrom(XNodeStr& o) noexcept;
  void FreeHeap() noexcept;

  const char* mData = "";
  uint32_t mSize = 0;
  uint32_t mCapacity : 31 = 0; // writable bytes at mData (a NUL after them); 0: read-only
  uint32_t mHasNul : 1 = 0;
  XNodeArena* mArena = nullptr; // the tree's, or null: on the heap
};

std::ostream& operator<<(std::ostream& os, const XNodeStr& s);

// For the tree's own code: texts that are not copied.
struct XNodeStrAccess
{
  // A literal, or bytes that outlive the text and that nothing else refers to (the tree's
  // own copy of a parsed document): n bytes without a NUL, followed by one; writable in
  // place when owned. n must not exceed kMaxSize.
  static void SetView(XNodeStr& s, const char* data, size_t n, bool owned) noexcept
  {
    if (!s.mArena && s.mCapacity) s.FreeHeap();
    s.mData = data;
    s.mSize = static_cast<uint32_t>(n);
    s.mCapacity = owned && s.mArena ? static_cast<uint32_t>(n) : 0; // never freed as the heap's
    s.mHasNul = 0;
  }
  static void SetConstant(XNodeStr& s, std::string_view text) noexcept { SetView(s, text.data(), text.size(), false); }
};

} // namespace ke

template <>
struct std::hash<ke::XNodeStr>
{
  size_t operator()(const ke::XNodeStr& s) const noexcept { return std::hash<std::string_view>()(s.view()); }
};
