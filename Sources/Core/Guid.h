// ke::Guid: the 128-bit id of assets, objects and components (two 64-bit words, the
// first and the second). Text form: 32 lower-case hex digits, the first word's then the
// second's. Binary form in a ke::XFile: 16 bytes, the second word as a little-endian u64
// first, then the first word, which is the 128-bit number (first word high) in
// little-endian byte order. Tree form: the node's value text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace ke {

class XFile;
class XNode;

struct Guid
{
  uint64_t first = 0;
  uint64_t second = 0;

  constexpr Guid() = default;
  constexpr Guid(uint64_t firstWord, uint64_t secondWord) : first(firstWord), second(secondWord) {}

  bool IsEmpty() const { return first == 0 && second == 0; }

  // A new random id from the system's random source (unpredictable from ids seen
  // before: ids pair a client's streams); safe to call from several threads.
  static Guid Generate();

  std::string ToString() const;
  // Accepts an optional leading "{", hyphens anywhere and either letter case; the empty
  // id for anything that does not give 32 hex digits. Text after the 32nd digit is ignored.
  static Guid FromString(std::string_view text);
  // The same for a C string; null gives the empty id.
  static Guid FromString(const char* text) { return text ? FromString(std::string_view(text)) : Guid(); }

  void Save(XFile& file) const;
  // Reads the second word, then the first; each read throws "XFile: File data load failed."
  // when fewer than 8 bytes remain.
  void Load(XFile& file);
  // Reads the id from the node's text when the node is loading, else writes its text.
  void XSer(XNode& node);

  friend bool operator==(const Guid&, const Guid&) = default;
  friend bool operator<(const Guid& a, const Guid& b)
  {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  }
};

} // namespace ke

template <>
struct std::hash<ke::Guid>
{
  size_t operator()(const ke::Guid& g) const noexcept { return std::hash<uint64_t>()(g.first * 0x9E3779B97F4A7C15ull ^ g.second); }
};
