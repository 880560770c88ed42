// The XFile file functions: whole-file load with the header check, plain and atomic save.
#include "Core/XFile.h"

#include "Core/File/FileStream.h"

namespace ke {

bool XFile::LoadFromFile(std::string_view utf8Path)
{
  readPos = 0;
  if (!FileStream::ReadBinaryFile(FilePath(utf8Path), data)) {
    Clear();
    return false;
  }
  readPos = 0;
  // Short files carry no header; the caller decides whether that is acceptable.
  if (data.size() < 8) return true;
  return ReadHeader();
}

bool XFile::SaveToFile(std::string_view body, std::string_view utf8Path)
{
  return FileStream::WriteBinaryFile(FilePath(utf8Path), ByteRange(kHeader, sizeof(kHeader)), ByteRange(body));
}

bool XFile::SaveToFileAtomic(std::string_view body, std::string_view utf8Path)
{
  return FileStream::WriteBinaryFileAtomic(FilePath(utf8Path), ByteRange(kHeader, sizeof(kHeader)), ByteRange(body));
}

} // namespace ke
