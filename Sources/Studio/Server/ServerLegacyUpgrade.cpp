// Older scene files name the static terrain with a "StaticVoxelData" record holding a
// bare voxel file name; the scene model now has a static VoxelData linked to the file's
// asset. The rewrite works on the text so that everything outside the records stays byte
// for byte, and the file is replaced atomically: a crash or a full disk mid-write must not
// cost the maker the scene.
#include "ServerSceneFiles.h"

#include "Core/Asset/Assets.h"
#include "Core/File/FileStream.h"
#include "Core/File/FileSystem.h"
#include "Core/Log/Log.h"
#include "Core/XNode.h"

#include <algorithm>
#include <exception>

namespace ke::studio {

namespace {

constexpr std::string_view kRecordEnd = "</v>";
constexpr size_t kMinSceneText = 22;
constexpr int32_t kSceneListDepth = 8;
constexpr uint32_t kAssetModified = 3;

bool IsAssetIdText(std::string_view text)
{
  if (text.size() != 32) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A voxel file name from a scene file that travelled with the plexa: only a name inside
// the Voxels folder may be looked up.
bool IsPlainName(const std::string& name)
{
  return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
         name.find("..") == std::string::npos;
}

// The first "</v>" at or after from, looking at each '<'.
size_t FindRecordEnd(std::string_view text, size_t from)
{
  for (size_t at = text.find('<', from); at != std::string_view::npos; at = text.find('<', at + 1))
    if (text.compare(at, kRecordEnd.size(), kRecordEnd) == 0) return at;
  return std::string_view::npos;
}

// The blanks between the last line feed before at and at; empty unless only spaces and tabs.
std::string_view Indentation(std::string_view text, size_t at)
{
  const size_t lf = at == 0 ? std::string_view::npos : text.rfind('\n', at - 1);
  const size_t start = lf == std::string_view::npos ? 0 : lf + 1;
  std::string_view indent = text.substr(start, at - start);
  if (!std::all_of(indent.begin(), indent.end(), [](char c) { return c == ' ' || c == '\t'; })) return {};
  return indent;
}

std::string ReplacementRecord(std::string_view indent, bool active, const std::string& id)
{
  static constexpr const char* kLines[] = {
    "<v type=\"VoxelData\">", "\t<active>", "\t<Data>", "\t\t<id>", "\t\t<type>VoxelFile</type>", "\t</Data>",
    "\t<Save>true</Save>", "\t<Params>", "\t\t<potScale>0</potScale>", "\t\t<paused>false</paused>",
    "\t\t<startAtMs>0</startAtMs>", "\t\t<startAtFrame>0</startAtFrame>", "\t\t<playbackSpeed>1</playbackSpeed>",
    "\t\t<ramCopy>false</ramCopy>", "\t\t<releaseResources>true</releaseResources>",
    "\t\t<unpackOnLoad>false</unpackOnLoad>",
    "\t\t<enforceReplaceRendSourceAndEntity>false</enforceReplaceRendSourceAndEntity>", "\t</Params>",
    "\t<Editable>true</Editable>", "\t<Outline>false</Outline>", "\t<Sync>true</Sync>", "\t<LodBias>0</LodBias>",
    "\t<Static>true</Static>", "</v>"};
  std::string out;
  const size_t count = std::size(kLines);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += indent;
    out += kLines[i];
    if (i == 1) out += std::string(active ? "true" : "false") + "</active>";
    if (i == 3) out += id + "</id>";
    if (i + 1 < count) out += '\n';
  }
  return out;
}

std::vector<std::string> ListSceneFiles(const FilePath& scenes)
{
  std::vector<std::string> out;
  try {
    for (const FilePath& relative : FileSystem::ListDirectory(scenes, {}, kSceneListDepth))
      out.push_back(relative.ToString());
  } catch (const std::exception& e) {
    KE_LOG_WARN("UpgradeLegacyStaticVoxelData: could not list '{}' ({})", scenes.ToString(), e.what());
  }
  std::sort(out.begin(), out.end());
  return out;
}

} // namespace

bool ParseLegacyStaticVoxelDataRecord(std::string_view recordText, std::string& name, std::string& active)
{
  name.clear();
  active.clear();
  std::string wrapped = "<kelvane>";
  wrapped.append(recordText);
  wrapped += "</kelvane>";
  XNode doc;
  if (!XNode::LoadXMLFileStr(doc, wrapped, "StaticVoxelData record")) return false;
  XNode* root = doc.FindChild("kelvane");
  XNode* record = root ? root->FindChild("v") : nullptr;
  if (!record) return false;
  if (XNode* file = record->FindChild("File")) name = std::string(XNode::EnsureParsed(file->value).text);
  if (XNode* flag = record->FindChild("active")) active = std::string(XNode::EnsureParsed(flag->value).text);
  return true;
}

LegacyRewriteResult RewriteLegacyStaticVoxelData(std::string_view text, const LegacyVoxelResolver& resolver)
{
  // The output is built in one pass: text up to each replaced record, then its
  // replacement (replacing in place would move the rest of the text once per record).
  // Indentation is read from the input, which has the same line start before a record.
  LegacyRewriteResult result;
  size_t copied = 0;
  size_t pos = 0;
  for (;;) {
    const size_t start = text.find(kLegacyStaticRecordStart, pos);
    if (start == std::string_view::npos) break;
    const size_t bodyStart = start + kLegacyStaticRecordStart.size();
    if (text.size() - bodyStart < 4) break;
    const size_t endTag = FindRecordEnd(text, bodyStart);
    if (endTag == std::string_view::npos) break;
    const size_t end = endTag + kRecordEnd.size();
    pos = end;
    std::string name, active;
    if (!ParseLegacyStaticVoxelDataRecord(text.substr(start, end - start), name, active) || name.empty() ||
        !IsPlainName(name)) {
      result.leftAlone.push_back(name);
      continue;
    }
    const std::string id = resolver ? resolver(name) : std::string();
    if (!IsAssetIdText(id)) {
      result.leftAlone.push_back(name);
      continue;
    }
    if (result.text.empty()) result.text.reserve(text.size() + text.size() / 8);
    result.text.append(text.substr(copied, start - copied));
    result.text += ReplacementRecord(Indentation(text, start), active != "false", id);
    copied = end;
    result.upgraded.emplace_back(std::move(name), id);
  }
  if (result.upgraded.empty()) result.text.assign(text);
  else result.text.append(text.substr(copied));
  return result;
}

std::string ResolveLegacyVoxelId(const FilePath& voxelsFolder, const std::string& name)
{
  std::string text;
  if (!FileStream::ReadBinaryFile(voxelsFolder.Join(name + ".qva"), text) || text.empty()) return {};
  XNode doc;
  if (!XNode::LoadXMLFileStr(doc, text, name + ".qva")) return {};
  XNode* root = doc.FindChild("kelvane");
  XNode* id = root ? root->FindChild("id") : nullptr;
  if (!id) return {};
  std::string value(XNode::EnsureParsed(id->value).text);
  return IsAssetIdText(value) ? value : std::string();
}

void UpgradeLegacyStaticVoxelData(const FilePath& plexaFolder, const SceneTextWriter& writer)
{
  const FilePath scenes = plexaFolder.Join("Scenes");
  if (!scenes.IsDirectory()) return;
  const FilePath voxels = plexaFolder.Join("Voxels");
  const LegacyVoxelResolver resolver = [&voxels](const std::string& name) { return ResolveLegacyVoxelId(voxels, name); };
  for (const std::string& relative : ListSceneFiles(scenes)) {
    static constexpr std::string_view kExtension = ".keScene";
    if (relative.size() < kExtension.size() ||
        relative.compare(relative.size() - kExtension.size(), kExtension.size(), kExtension) != 0)
      continue;
    const FilePath path = scenes.Join(relative);
    std::string text;
    if (!FileStream::ReadBinaryFile(path, text) || text.size() < kMinSceneText ||
        text.find("type=\"StaticVoxelData\"") == std::string::npos)
      continue;
    const LegacyRewriteResult result = RewriteLegacyStaticVoxelData(text, resolver);
    for (const std::string& name : result.leftAlone)
      KE_LOG_WARN("Scene '{}': legacy StaticVoxelData record names '{}', which has no asset id here (Voxels/{}.qva); "
                  "left as it is, so the scene loads without that static terrain",
                  relative, name, name);
    if (result.upgraded.empty()) continue;
    const bool written = writer ? writer(path, result.text)
                                : FileStream::WriteBinaryFileAtomic(path, ByteRange(std::string_view(result.text)));
    if (!written) {
      KE_LOG_ERROR("Scene '{}': could not write the upgraded legacy StaticVoxelData record(s)", relative);
      continue;
    }
    Assets::Get().UpdateAssetAtPath(path.ToString(), kAssetModified, std::string(), Guid(), false);
    for (const auto& [name, id] : result.upgraded)
      KE_LOG_INFO("Scene '{}': legacy StaticVoxelData '{}' upgraded to a static VoxelData (asset {})", relative, name,
                  id);
  }
}

} // namespace ke::studio
