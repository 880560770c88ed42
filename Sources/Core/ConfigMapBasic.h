// ke::ConfigMapBasic (KEType 127): a key/value store of ke::KEAny values under text keys,
// safe to use from several threads, with a binary file form that is loaded once, saved
// atomically, skipped when nothing changed and moved aside when it cannot be read.
// ke::GlobalConfig::Get() is the process-wide settings store; the application shell loads
// it from the user config file at start and saves it on change, on a timer and at exit.
//
// File: FF C7 FF 01, then the record u16 127, u16 version 1, u32 entry count and the
// entries (key string, variant). There is no tree form: XSer logs that it is not
// implemented and writes or reads nothing, so a config map inside an XML or JSON tree is
// left out of it.
//
// Lock order: the save lock before the value lock. Nothing here is called while the
// value lock is held, and receivers of `changed` run without any lock.
#pragma once

#include "Core/KEAny.h"
#include "Core/TSignal.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>

namespace ke {

class FilePath;
class XFile;
class XNode;

class ConfigMapBasic
{
public:
  static constexpr uint16_t kRecordType = 127;
  static constexpr uint16_t kRecordVersion = 1;
  // Keys hashed with 64-bit FNV-1a.
  struct KeyHash
  {
    std::size_t operator()(const std::string& key) const noexcept
    {
      uint64_t h = 0xcbf29ce484222325ull;
      for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ull;
      }
      return static_cast<std::size_t>(h);
    }
  };
  using ValueMap = std::unordered_map<std::string, KEAny, KeyHash>;

  ConfigMapBasic();
  ConfigMapBasic(const ConfigMapBasic&) = delete;
  ConfigMapBasic& operator=(const ConfigMapBasic&) = delete;

  // Replaces the entries with a config file's. A missing file returns false silently; an
  // unreadable, foreign, newer, short or corrupt one is moved aside (two copies kept), or
  // removed when it cannot be moved, with a warning, and the entries stay.
  bool LoadFromFile(const FilePath& path);
  // Writes the header and the record atomically; skipped (true) when the same bytes were
  // last saved to the same, still existing path.
  bool SaveToFile(const FilePath& path);

  void XSave(XFile& file) const;
  // Reads a record and replaces all entries, or throws the XFile texts and changes nothing.
  void XLoad(XFile& file);
  // No tree form: logs that it is not implemented and changes nothing.
  void XSer(XNode& node);

  // Stores a value under key and then emits `changed`. Refused (false, an error line) when
  // the value is this map or holds it at any depth: a map inside itself would deadlock
  // and recurse without end.
  bool SetValue(std::string_view key, KEAny value);
  // The same without emitting `changed`: for writers that notify once themselves.
  bool StoreValue(std::string_view key, KEAny value);
  template <typename T>
  bool Set(std::string_view key, const T& v, uint16_t type)
  {
    KEAny a;
    a.Set(v, type);
    return SetValue(key, std::move(a));
  }
  bool Set(std::string_view key, int value) { return Set(key, static_cast<int32_t>(value), KETYPE_int32); }

  // A copy of the entry's value; false when the key is missing.
  bool GetValue(std::string_view key, KEAny& out) const;
  // Typed reads: the default when the key is missing; a value of another type logs a
  // warning and gives the default too, so a stale setting never stops start-up.
  // Get<int> takes every integer type (the low 32 bits of the 64-bit ones); float and
  // double take both floating types; other T need exactly T's type.
  template <typename T>
  T Get(std::string_view key, const T& defaultValue) const;

  void Remove(std::string_view key);
  // Moves on with every change of the entries (set, remove, load), after the change is in:
  // a caller that read it before a value may keep that value while it stays the same.
  uint64_t Serial() const noexcept { return mSerial.load(std::memory_order_acquire); }
  bool Exists(std::string_view key) const;
  size_t Count() const;
  ValueMap CopyValues() const;
  // Under the value lock: 312 bytes, and per entry 64 plus its key's length plus the
  // footprint of its value (nested maps and resources in full).
  uint64_t GetMemoryFootprint() const;

  // A short text of a value for people to read (ConfigMapValueText.cpp): "true"/"false"
  // for bool; decimal for int64; "%f" for float and the components of Vec2f, Vec3f and
  // Vec4f ("Vec3(1.000000, 2.000000, 3.000000)"); decimal components for Vec2i and Vec3i
  // ("Vec2(3, -4)"); a string's own text; "Mat4f" for any Mat4, "Quat" for any Quat;
  // "Unknown" for every other type and the empty value. Not a serialisation; never throws.
  static std::string ValueToString(const KEAny& value);

  // Emits `changed`; the caller must not hold any lock of this map.
  void NotifyChanged() { changed.Emit(); }
  TSignal<> changed;

private:
  enum class ReadKind { Missing, Value, Mismatch };
  ReadKind ReadNumber(std::string_view key, int64_t& asInt, double& asDouble, bool wantInt) const;
  ReadKind ReadCopy(std::string_view key, uint16_t wantedType, KEAny& out) const;
  void ReportMismatch(std::string_view key, const char* wanted) const;
  bool HoldsMap(const KEAny& value, int depth) const;

  ValueMap mValues;
  mutable std::mutex mValuesMutex;
  std::atomic<uint64_t> mSerial{0}; // bumped under the value lock
  std::mutex mSaveMutex;
  std::string mLastSavedPath;
  std::string mLastSavedData;
};

template <typename T>
T ConfigMapBasic::Get(std::string_view key, const T& defaultValue) const
{
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    int64_t i = 0;
    double d = 0;
    switch (ReadNumber(key, i, d, true)) {
      case ReadKind::Value: return static_cast<T>(i);
      case ReadKind::Mismatch: ReportMismatch(key, "an integer"); return defaultValue;
      default: return defaultValue;
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    int64_t i = 0;
    double d = 0;
    switch (ReadNumber(key, i, d, false)) {
      case ReadKind::Value: return static_cast<T>(d);
      case ReadKind::Mismatch: ReportMismatch(key, "a float or double"); return defaultValue;
      default: return defaultValue;
    }
  } else {
    KEAny copy;
    switch (ReadCopy(key, KETypeIdOf<T>(), copy)) {
      case ReadKind::Value: return copy.As<T>();
      case ReadKind::Mismatch: ReportMismatch(key, KETypeGetName(KETypeIdOf<T>())); return defaultValue;
      default: return defaultValue;
    }
  }
}

namespace GlobalConfig {
// The process-wide settings store, made empty on first use.
ConfigMapBasic& Get();
} // namespace GlobalConfig

} // namespace ke
