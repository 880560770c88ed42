#include "Core/Asset/AssetFuzz.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetList.h"
#include "Core/Asset/AssetPathCheck.h"
#include "Core/Asset/AssetSync.h"
#include "Core/XFile.h"

#include <algorithm>
#include <string>
#include <vector>

namespace ke {

void FuzzAssetReaders(const uint8_t* data, size_t size)
{
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  AssetSidecar sidecar;
  sidecar.ReadData(std::string(bytes));
  std::vector<AssetListEntry> entries;
  AssetList::ParseListText(bytes, entries);
  for (const AssetListEntry& e : entries) {
    IsPlainAssetRelPath(e.relPath);
    if (e.hasSidecar && !e.sidecarBytes.empty()) AssetSidecar().ReadData(std::string(e.sidecarBytes));
  }
}

namespace {

std::string RecordBytes(const AssetSidecar& sidecar)
{
  XFile file;
  sidecar.Save(file);
  return std::move(file.data);
}

bool HoldsControlCharacter(const AssetSidecar& sidecar)
{
  auto holds = [](const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
  };
  return holds(sidecar.mFile) || holds(sidecar.mName) || std::any_of(sidecar.mWindows.begin(), sidecar.mWindows.end(), holds);
}

} // namespace

const char* FuzzSidecarRoundTrip(const uint8_t* data, size_t size)
{
  AssetSidecar record;
  if (!record.ReadData(std::string(reinterpret_cast<const char*>(data), size))) return nullptr;
  const std::string bytes = RecordBytes(record);

  // Binary: what the XML form may hold and a binary record may not (control characters in
  // the names) is refused; anything else reads back as it was.
  AssetSidecar binary;
  if (!binary.ReadData(std::string(reinterpret_cast<const char*>(XFile::kHeader), sizeof(XFile::kHeader)) + bytes)) {
    if (!HoldsControlCharacter(record)) return "a written binary sidecar does not read back";
  } else if (RecordBytes(binary) != bytes) {
    return "a binary sidecar reads back as another record";
  }

  // XML: the writer refuses only what the reader would refuse; what it writes reads back.
  std::string text;
  if (!record.BuildXMLText(text)) {
    if (!record.mMetadata.HasValue()) return "the XML writer refused a sidecar without metadata";
    if (XFile::IsXFileData(std::string_view(reinterpret_cast<const char*>(data), size)))
      return "the XML writer refused a binary sidecar the reader took";
    return nullptr;
  }
  AssetSidecar xml;
  if (!xml.ReadData(std::string(text))) return "a written XML sidecar does not read back";
  if (xml.mFile != record.mFile || xml.mName != record.mName || xml.mId != record.mId || xml.mType != record.mType ||
      xml.mWindows != record.mWindows || xml.mMetadata.GetType() != record.mMetadata.GetType())
    return "an XML sidecar reads back as another record";
  // A value's text form may round it once (a double keeps 15 significant digits): from
  // then on the document stays the same.
  std::string again, third;
  AssetSidecar xml2;
  if (!xml.BuildXMLText(again) || !xml2.ReadData(std::string(again)) || !xml2.BuildXMLText(third) || third != again)
    return "an XML sidecar's metadata does not settle";
  return nullptr;
}

void FuzzAssetSyncReader(const uint8_t* data, size_t size)
{
  if (size == 0) return;
  const uint8_t access = (data[0] & 1) ? 2 : 1;
  AssetSync client(true), server(false);
  // Let acknowledgements up to a few sequences pass the check, as after real traffic.
  client.mLastSentSequence = server.mLastSentSequence = 4;
  size_t at = 1;
  std::string answer;
  for (int message = 0; message < 32 && at + 2 <= size; ++message) {
    const size_t length = std::min<size_t>(size - at - 2, size_t(data[at]) | (size_t(data[at + 1]) << 8));
    at += 2;
    for (AssetSync* sync : {&client, &server}) {
      XFile reader(data + at, length);
      sync->ReceiveSyncMessage(reader, access);
      sync->WriteSyncMessage(answer, 0, 0.001);
    }
    at += length;
  }
}

} // namespace ke
