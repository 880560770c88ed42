// ke::XFile: the binary serialisation buffer behind every binary record of the program
// (config files, scene and component records, sidecars, stream messages). Writers append
// at the end of `data`; readers consume from `readPos`. Every read checks its bytes first
// and throws std::runtime_error "XFile: File data load failed." when they are not there.
//
// Byte forms: fixed-width fields are their little-endian bytes; strings carry a one-byte
// length below 255, else 0xFF and a u32 length; byte blocks a u32 length; records open
// with a u16 KEType and a u16 version (SaveTypeVer / LoadTypeVer). Files hold the header
// FF C7 FF 01 and then `data`. File access goes through ke::FileStream.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ke {

static_assert(std::endian::native == std::endian::little, "XFile copies values as their in-memory bytes");

class XFile
{
public:
  std::string data;     // the serialised bytes, without the file header
  uint64_t readPos = 0; // offset of the next byte to read

  XFile() = default;
  // A buffer holding a copy of the bytes (none for a null pointer or count 0).
  XFile(const void* bytes, size_t count);

  // Empties the buffer, releases its storage and rewinds.
  void Clear();
  // Bytes left to read (0 when readPos is past the end).
  uint64_t Remaining() const { return readPos < data.size() ? data.size() - readPos : 0; }

  [[noreturn]] static void ThrowLoadFailed();

  // --- Fixed-width appends: the value's in-memory bytes. ---
  void WriteRaw(const void* bytes, size_t count) { data.append(static_cast<const char*>(bytes), count); }
  template <typename T>
  void Write(const T& value)
  {
    static_assert(std::is_trivially_copyable_v<T>);
    WriteRaw(&value, sizeof(T));
  }
  template <typename T>
  void WriteRaw1(const T& value) { static_assert(sizeof(T) == 1); Write(value); }
  template <typename T>
  void WriteRaw2(const T& value) { static_assert(sizeof(T) == 2); Write(value); }
  template <typename T>
  void WriteRaw4(const T& value) { static_assert(sizeof(T) == 4); Write(value); }
  template <typename T>
  void WriteRaw8(const T& value) { static_assert(sizeof(T) == 8); Write(value); }
  void WriteU8(uint8_t value) { Write(value); }
  void WriteU16(uint16_t value) { Write(value); }
  void WriteU32(uint32_t value) { Write(value); }
  void WriteU64(uint64_t value) { Write(value); }

  // --- Fixed-width reads: nothing is consumed or copied when the bytes are missing. ---
  void ReadRaw(void* out, size_t count)
  {
    if (count > Remaining()) ThrowLoadFailed();
    std::memcpy(out, data.data() + readPos, count);
    readPos += count;
  }
  template <typename T>
  void Read(T& out)
  {
    static_assert(std::is_trivially_copyable_v<T>);
    ReadRaw(&out, sizeof(T));
  }
  template <typename T>
  void ReadRaw1(T& out) { static_assert(sizeof(T) == 1); Read(out); }
  template <typename T>
  void ReadRaw2(T& out) { static_assert(sizeof(T) == 2); Read(out); }
  template <typename T>
  void ReadRaw4(T& out) { static_assert(sizeof(T) == 4); Read(out); }
  template <typename T>
  void ReadRaw8(T& out) { static_assert(sizeof(T) == 8); Read(out); }
  uint8_t ReadU8() { uint8_t v; Read(v); return v; }
  uint16_t ReadU16() { uint16_t v; Read(v); return v; }
  uint32_t ReadU32() { uint32_t v; Read(v); return v; }
  uint64_t ReadU64() { uint64_t v; Read(v); return v; }

  // The same reads in the form the serialisers call them: ReadU16(file), ReadRaw4(file, out).
  static uint16_t ReadU16(XFile& file) { return file.ReadU16(); }
  static uint32_t ReadU32(XFile& file) { return file.ReadU32(); }
  template <typename T>
  static void ReadRaw4(XFile& file, T& out) { file.ReadRaw4(out); }
  template <typename T>
  static void ReadRaw8(XFile& file, T& out) { file.ReadRaw8(out); }

  // --- Strings, string lists and byte blocks. ---
  // Appends the string form; texts of 4294967295 bytes or more are cut to that length.
  void WriteString(std::string_view text);
  // Reads a string into out, replacing its content; accepts the long form for any length.
  void ReadString(std::string& out);
  // u32 count, then each string.
  void SaveStringVector(const std::vector<std::string>& list);
  // Reads a string list into out, replacing its content. A count that the remaining
  // bytes cannot hold (each string takes at least one) fails before anything is sized.
  void LoadStringVector(std::vector<std::string>& out);
  static void WriteString(XFile& file, std::string_view text) { file.WriteString(text); }
  static void ReadString(XFile& file, std::string& out) { file.ReadString(out); }
  static void LoadStringVector(XFile& file, std::vector<std::string>& out) { file.LoadStringVector(out); }

  // A byte block: u32 length, then the bytes. Blocks of 4 GiB or more cannot be written
  // (false, nothing appended).
  bool WriteBytes(std::string_view bytes);
  // Reads a byte block into out; a length beyond the remaining bytes fails before out is
  // touched.
  void ReadBytes(std::string& out);

  // Overwrite 2 or 4 bytes at an offset of `data`; nothing happens past the end.
  void PatchU16(uint64_t offset, uint16_t value);
  void PatchU32(uint64_t offset, uint32_t value);

  // --- Record headers. ---
  void SaveTypeVer(uint16_t type, uint16_t version)
  {
    WriteU16(type);
    WriteU16(version);
  }
  // Reads a record header and returns its version. Throws
  // "XFile: LoadTypeVer: Serializable type mismatch." for another type and
  // "XFile: LoadTypeVer: Serializable version mismatch." for a version above currentVersion.
  uint16_t LoadTypeVer(uint16_t expectedType, uint16_t currentVersion);

  // --- File header and files. ---
  // At readPos: fewer than 8 bytes left is taken as no header (true, nothing consumed);
  // otherwise FF C7 FF 00/01 is consumed (true) or the buffer is cleared (false).
  bool ReadHeader();
  // True when the bytes are at least 8 long and start with a valid header.
  static bool IsXFileData(std::string_view bytes);

  // Reads the whole file; false (buffer empty) when it cannot be read or its header is not
  // valid. A file under 8 bytes loads with readPos 0; otherwise readPos is 4.
  bool LoadFromFile(std::string_view utf8Path);
  static bool LoadFromFile(XFile& file, std::string_view utf8Path) { return file.LoadFromFile(utf8Path); }
  // Header FF C7 FF 01 then the body. Both replace the file through a temporary one (the
  // old file stays whole until the new one is complete).
  bool SaveToFile(std::string_view utf8Path) const { return SaveToFile(data, utf8Path); }
  bool SaveToFileAtomic(std::string_view utf8Path) const { return SaveToFileAtomic(data, utf8Path); }
  static bool SaveToFile(std::string_view body, std::string_view utf8Path);
  static bool SaveToFileAtomic(std::string_view body, std::string_view utf8Path);
  static bool SaveToFileAtomic(const XFile& file, std::string_view utf8Path) { return file.SaveToFileAtomic(utf8Path); }

  // --- zstd compression of a whole buffer (one frame that records its content size). ---
  static bool CompressZstd(std::string_view source, XFile& destination, int level);
  // Refuses frames without a content size or declaring more than 4 GiB.
  static bool DecompressZstd(std::string_view source, XFile& destination);

  static constexpr uint8_t kHeader[4] = {0xFF, 0xC7, 0xFF, 0x01};
};

} // namespace ke
