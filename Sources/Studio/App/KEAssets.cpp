// The engine script table's asset and script-metadata members.
#include "KEAssets.h"

#include "BuiltinNames.h"
#include "Context.h"
#include "KE.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSync.h"
#include "Core/Asset/Assets.h"
#include "Core/Asset/SidecarGathering.h"
#include "Core/Asset/StoreCharge.h"
#include "Core/Asset/WorldCaller.h"
#include "Core/AssetLink.h"
#include "Core/File/ChangedFile.h"
#include "Core/File/FileSystem.h"
#include "Core/Image/PixelFormatInfo.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaState.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Script/ScriptObjectCaps.h"
#include "Core/Text/StringUtils.h"
#include "Core/XFile.h"
#include "Scene/ScriptVars.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Server/ServerSide.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace ke::studio {

namespace {

using AssetPtr = std::shared_ptr<Asset>;
using scene::VarTable;

// One text stands for three cases that ReadScriptDeclaration does not tell apart: the side has no
// open Lua state, the asset gives no script file, or the run of the script failed.
constexpr const char* kDeclarationError = "Could not read the script declaration. Check Lua errors, then Revert to retry.";

// Ties the name a script passes to GetBuiltinMaterial to a fixed asset id, so the lookup does not
// depend on where the material's file lies.
struct BuiltinMaterial
{
  std::string_view name;
  Guid id;
};

// The ids are parsed from text at run time, once, when the first call builds the table. The names
// are views of string literals, so they stay valid for the whole run.
const std::array<BuiltinMaterial, 4>& BuiltinMaterials()
{
  static const std::array<BuiltinMaterial, 4> table = {{
    {"vertex-color", ParseGuidText("45a3b7b9db93ebafcfbfe5c0c2b5c462")},
    {"vertex-color-solid", ParseGuidText("74f891b00f0e3d18967ac4473d250665")},
    {"vertex-color-xray", ParseGuidText("a5af289c134269ee6559f57e55f17964")},
    {"blue", ParseGuidText("bcc125ec3434edf4597e86a369956eb9")},
  }};
  return table;
}

// The trailing slash is part of the rule: without it a sibling folder whose name merely begins the
// same way would match too. GetDefaultBrushImages tests the two entries by index, so a third one
// would need a test there.
const std::array<std::string, 2>& BrushImageFolders()
{
  static const std::array<std::string, 2> folders = {"Brush Textures/", "DevOnly/Textures/texpaint/"};
  return folders;
}

// The size is tested first, so a text shorter than the prefix is a plain miss. An empty prefix
// matches every text.
bool StartsWith(std::string_view text, std::string_view prefix)
{
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Lua arrays count from 1, hence the increment before each store: the first asset lands at index
// 1, and an empty list gives an empty table rather than nil.
lb::Table AssetArray(lua_State* L, const std::vector<AssetPtr>& assets)
{
  lb::Table t = lb::NewTable(L, static_cast<int>(assets.size()), 0);
  int64_t i = 0;
  for (const AssetPtr& a : assets) t.Set(++i, a);
  return t;
}

lb::Table StringArray(lua_State* L, const std::vector<std::string>& texts)
{
  lb::Table t = lb::NewTable(L, static_cast<int>(texts.size()), 0);
  int64_t i = 0;
  for (const std::string& s : texts) t.Set(++i, s);
  return t;
}

// Takes the list by value, so a caller can move its own in, and the sort never reorders a list
// that someone else holds.
std::vector<AssetPtr> SortedByName(std::vector<AssetPtr> assets)
{
  std::sort(assets.begin(), assets.end(), CompareAssetNamesNoCase);
  return assets;
}

// A copy through the binary record, so the result shares no value with the source.
std::shared_ptr<VarTable> CopyThroughBuffer(const VarTable& table)
{
  XFile buffer;
  table.XSave(buffer);
  auto copy = std::make_shared<VarTable>();
  try {
    copy->XLoad(buffer);
  } catch (const std::exception& e) {
    KE_LOG_ERROR("KE::CopyScriptMetadata: the copy could not be read back ({})", e.what());
    // Replaces whatever a load that broke off halfway had filled in. Callers therefore get an
    // empty table in this case and never a null pointer.
    copy = std::make_shared<VarTable>();
  }
  return copy;
}

// A world's script sidecar holds at most this much: one eighth of what a world's settings
// may hold together (ConfigMap::kDefaultMaxWorldMB). Values of 8 MiB were taken.
constexpr uint64_t kMaxWorldSidecarBytes = uint64_t(1) << 20;

// The declarations read for a world's calls, by script path; read again only when the
// script's text changed. Every read runs the script's top-level code, and a world that
// read or saved its own metadata every frame ran its own script again every frame.
struct CachedDeclaration
{
  // The whole source text is kept and compared, so an edit that leaves the length unchanged still
  // counts as a change.
  std::string text;
  ScriptDeclaration declared;
};
// Bounds the number of entries, not their bytes. A script run on both sides takes two entries.
constexpr size_t kMaxCachedDeclarations = 256;
std::unordered_map<std::string, CachedDeclaration>& DeclarationCache()
{
  static std::unordered_map<std::string, CachedDeclaration> cache; // frame thread only
  return cache;
}

// The declaration for a world's call: the cached one while the script's text is the one it
// was read from. A copy, so that a merge leaves the cached one as it was.
ScriptDeclaration WorldScriptDeclaration(const AssetPtr& asset, bool serverSide)
{
  // Without a text there is nothing to compare a cached entry with, so a null or unreadable asset
  // goes straight to the uncached read, which reports the failure in its own way.
  std::string text;
  if (!asset || !asset->ReadTextContent(text)) return ReadScriptDeclaration(asset, serverSide);
  auto& cache = DeclarationCache();
  // The side is part of the key because the declaration is read in that side's Lua state and
  // validated for that side. One script can thus have an "s:" entry and a "c:" entry with
  // different results.
  const std::string key = (serverSide ? "s:" : "c:") + asset->mFilePath;
  auto it = cache.find(key);
  if (it == cache.end() || it->second.text != text) {
    // Only a new key can make the map grow, so a changed text replaces its entry without clearing
    // anything. With 256 entries held, the next new script empties the cache and starts again with
    // one.
    if (it == cache.end() && cache.size() >= kMaxCachedDeclarations) cache.clear();
    CachedDeclaration& entry = cache[key];
    entry.declared = ReadScriptDeclaration(asset, serverSide);
    entry.text = std::move(text);
    it = cache.find(key);
  }
  ScriptDeclaration out;
  out.error = it->second.declared.error;
  // The declaration stays null when the script could not be run. The error is set then, and
  // callers must test it before they merge.
  if (it->second.declared.declaration) out.declaration = CopyThroughBuffer(*it->second.declared.declaration);
  return out;
}

// An empty path means that this side does not run in the process. Callers test for it before they
// compare paths.
FilePath SidePlexaFolder(bool serverSide)
{
  const Context& context = GetContext();
  if (serverSide) return context.mServer ? context.mServer->GetPlexaFolder() : FilePath();
  return context.mClient ? context.mClient->GetPlexaFolder() : FilePath();
}

// The empty answer covers two cases: the asset lies outside the side's plexa folder, or the side
// has no such folder here.
std::string AssetPathInPlexa(const Asset& asset, bool serverSide)
{
  const FilePath folder = SidePlexaFolder(serverSide);
  if (folder.IsEmpty()) return {};
  std::string relative;
  return str::IsPathUnder(asset.mFilePath, folder.ToString(), relative) ? relative : std::string();
}

AssetPtr GetBuiltinMaterial(const std::string& name)
{
  for (const BuiltinMaterial& m : BuiltinMaterials()) {
    if (m.name != name) continue;
    const Assets& db = Assets::Get();
    // When the "App Data" source exists, its answer is final: a miss there gives null and the
    // other sources are not tried. The search through the whole database is only for a process
    // without that source.
    if (AssetSource* appData = db.FindSourceByName("App Data")) return appData->FindAssetById(m.id);
    return db.FindAssetById(m.id);
  }
  return nullptr;
}

// Accepts an id as text, an asset or an asset link, and reduces each to an id. Other values leave
// the id empty and give null with no request. A miss also gives null, but asks the client for the
// thumbnail, so a script gets it by calling again later.
AssetPtr GetThumbnailForAsset(lua_State* L, const lb::Object& arg)
{
  Guid id;
  // The branches below push the argument and leave it on the stack; the guard restores the stack
  // on every way out.
  lb::StackGuard guard(L);
  if (arg.Type() == LUA_TSTRING) {
    arg.Push(L);
    size_t n = 0;
    const char* text = lua_tolstring(L, -1, &n);
    id = ParseGuidText(std::string_view(text, n));
  } else if (arg.Type() == LUA_TUSERDATA) {
    const uint16_t type = Lua::GetTypeFromSolObj(arg);
    arg.Push(L);
    if (type == KETYPE_Asset) {
      const auto& services = Lua::GetAssetArgServices();
      if (AssetPtr asset = services.assetOf ? services.assetOf(L, -1) : nullptr) id = asset->mId;
    } else if (type == KETYPE_AssetLink) {
      // Only the id counts: a link that does not resolve here still names a thumbnail.
      if (const AssetLink* link = lb::ClassPtr<AssetLink>(L, -1)) id = link->mId;
    }
  }
  if (id.IsEmpty()) return nullptr;
  Assets& db = Assets::Get();
  // Finding the thumbnail is not enough: its texture content must be available as well. If either
  // test fails, control goes on to the client request below.
  if (AssetPtr thumbnail = db.FindThumbnailForAsset(id); thumbnail && db.RequestTextureContent(thumbnail))
    return thumbnail;
  // Every miss asks again; the client side knows whether a request is already out.
  if (ClientSide* client = GetContext().mClient) client->RequestThumbnail(id);
  return nullptr;
}

bool IsRenderableFormat(uint32_t f)
{
  // Together the two lines accept 1 to 10, 16, 17 and 20 to 40. For example, 17 passes, 18 is
  // refused by its own test, and 0 or 47 never reach the second line.
  if (f < 1 || f > 46) return false;
  return !(f >= 11 && f <= 15) && f != 18 && f != 19 && !(f >= 41 && f <= 46);
}

// Answers with a table in each case instead of failing on an unsuitable asset. The reason is
// absent for a paintable image, and the sizes stay 0 unless the image's format could be read.
lb::Table GetImageSupport(lua_State* L, const lb::Object& arg)
{
  const AssetPtr asset = Lua::GetAssetArg(arg, 0);
  bool paintable = false;
  bool renderable = false;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::string> reason;
  // The argument was taken with type 0 above, so an asset that is not an image gets this far and
  // is answered with a reason.
  if (asset->mType != KETYPE_Image) {
    reason = fmt::format("'.{}' is not a supported image format", asset->mExtension);
  } else if (asset->mExtension == "dds" || asset->mExtension == "pvr") {
    reason = fmt::format("compressed textures ('.{}') cannot be used here", asset->mExtension);
  } else {
    // Must come before the format and sizes are read, since it is what brings those fields up to
    // date.
    asset->UpdateImageInfo();
    const uint32_t format = asset->mImageFormat;
    if (format == 0) {
      reason = "the image could not be read";
    } else {
      width = asset->mImageWidth;
      height = asset->mImageHeight;
      paintable = format == static_cast<uint32_t>(PixelFormat::RGB888) ||
                  format == static_cast<uint32_t>(PixelFormat::RGBA8888);
      // Judged apart from painting: an image can be renderable and still carry a reason why it
      // cannot be painted on.
      renderable = IsRenderableFormat(format);
      if (!paintable) reason = PixelFormatUnsupportedReason(static_cast<PixelFormat>(format));
    }
  }
  lb::Table t = lb::NewTable(L, 0, 6);
  t.Set("paintable", paintable);
  t.Set("normalUsable", paintable);
  t.Set("renderable", renderable);
  t.Set("width", static_cast<int64_t>(width));
  t.Set("height", static_cast<int64_t>(height));
  if (reason) t.Set("reason", *reason);
  return t;
}

// Returns the metadata, its version, whether it can be saved, and an error text that is empty on
// success. When the declaration cannot be used, the stored values are still returned, unmerged,
// with saving refused.
std::tuple<std::shared_ptr<VarTable>, int64_t, bool, std::string> GetScriptMetadata(lua_State* L, const lb::Object& arg,
                                                                                      bool serverSide)
{
  const AssetPtr asset = Lua::GetAssetArg(arg, KETYPE_LuaFile);
  auto snapshot = std::make_shared<VarTable>();
  // Rereads the sidecar, so the values below are those on disk now. An asset without a source, or
  // from a cloud listing, keeps what it already has in memory.
  if (asset->mSource && !asset->mSource->mCloudListing) asset->ReloadSidecar();
  if (const std::shared_ptr<VarTable> stored = scene::AsVarTable(asset->mSidecar.mMetadata))
    snapshot = CopyThroughBuffer(*stored);
  const ScriptDeclaration declared =
    IsWorldCaller(L) ? WorldScriptDeclaration(asset, serverSide) : ReadScriptDeclaration(asset, serverSide);
  // Widened to 64 bits for Lua; SaveScriptMetadata takes its version in the same width and narrows
  // it back to 32 bits.
  const auto version = static_cast<int64_t>(asset->mRevision);
  if (!declared.error.empty()) return {snapshot, version, false, declared.error};
  snapshot->MergeDeclaration(declared.declaration);
  return {snapshot, version, asset->CanSaveScriptMetadata(), std::string()};
}

// Tells the server that the script's sidecar changed: the script goes to the clients once
// the assets its new metadata names are there, not as an edit of its text.
void QueueMetadataUpdate(const std::string& scriptPath)
{
  // A process without a server has nobody to tell, so the call does nothing there.
  ServerSide* server = GetContext().mServer;
  if (!server) return;
  FilePath path(scriptPath);
  path.Normalize();
  server->QueueScriptMetadataUpdate(path.ToString());
}

// A world's save: its sidecar's text is gathered (SidecarGathering.h) under the sidecar
// bound and the world's quota. A world's script that saved every frame rewrote the sidecar
// every frame, and on a server had the script reloaded at every save: the server is told
// when the gathered write lands.
std::string SaveWorldScriptMetadata(lua_State* L, const AssetPtr& asset, std::shared_ptr<VarTable> copy,
                                    int64_t version, bool serverSide)
{
  const std::string script = ScriptObjectCaps::CallingScript(L);
  const std::string scriptPath = asset->mFilePath;
  // Captures by reference, so it may run only while this call is active. The landed callback can
  // run later, when the write lands, and therefore holds its own copy of the path. An empty answer
  // means the text was accepted.
  const auto gather = [&](const std::string& path, std::string text) -> std::string {
    // The bound is inclusive: a text of 1,048,576 bytes passes and one byte more is refused. The
    // shift by 20 turns the same constant into the 1 MiB of the message.
    if (text.size() > kMaxWorldSidecarBytes)
      return fmt::format("KE:SaveScriptMetadata: a world's script metadata may take at most {} MiB ({} bytes "
                         "given), in '{}'",
                         kMaxWorldSidecarBytes >> 20, text.size(), script);
    // Only a client charges a world's sidecars to a quota; on a server the pointer stays null.
    std::shared_ptr<AssetSync::UploadQuota> quota = serverSide ? nullptr : GatheredSidecars::Get().WorldQuota();
    std::function<void()> landed;
    if (serverSide) landed = [scriptPath] { QueueMetadataUpdate(scriptPath); };
    if (GatheredSidecars::Get().Offer(path, std::move(text), quota.get(), std::move(landed))) return {};
    return fmt::format("KE:SaveScriptMetadata: world '{}' is over its storage quota ({} of {} bytes stored), in '{}'",
                       quota->mWorldName, quota->mStoredBytes, quota->mStoredBytesLimit, script);
  };
  return SaveScriptMetadataGathered(*asset, scene::MakeVar(std::move(copy)), static_cast<uint32_t>(version), gather);
}

// Returns an empty string on success and the reason otherwise. The table is validated, copied,
// merged with the script's declaration and validated again before it is stored: gathered for a
// world's script, written at once for others.
std::string SaveScriptMetadata(lua_State* L, const lb::Object& arg, const std::shared_ptr<VarTable>& table,
                               int64_t version, bool serverSide)
{
  const AssetPtr asset = Lua::GetAssetArg(arg, KETYPE_LuaFile);
  if (!table) return "The metadata table is unavailable.";
  // Runs before the declaration is read, so a table that cannot be saved is refused without
  // running the script's top-level code.
  if (std::string error = table->ValidateMetadata(serverSide); !error.empty()) return error;
  // The merge below writes into this copy; the table that the calling script still holds keeps its
  // values.
  std::shared_ptr<VarTable> copy = CopyThroughBuffer(*table);
  const bool world = IsWorldCaller(L);
  const ScriptDeclaration declared =
    world ? WorldScriptDeclaration(asset, serverSide) : ReadScriptDeclaration(asset, serverSide);
  if (!declared.error.empty()) return declared.error;
  copy->MergeDeclaration(declared.declaration);
  // The second check is for what the merge brought in: values that were valid before it do not
  // prove the merged table valid.
  if (std::string error = copy->ValidateMetadata(serverSide); !error.empty()) return error;
  if (world) return SaveWorldScriptMetadata(L, asset, std::move(copy), version, serverSide);
  std::string answer = asset->SaveScriptMetadata(scene::MakeVar(std::move(copy)), static_cast<uint32_t>(version));
  // Queued only after a successful save, so a refused one does not set off an update of the
  // script.
  if (answer.empty() && serverSide) QueueMetadataUpdate(asset->mFilePath);
  std::string text;
  // On the client side the saved sidecar is turned into text again and handed to the client.
  // Nothing is sent when the save failed or the text could not be built.
  if (answer.empty() && !serverSide && GetContext().mClient && asset->mSidecar.BuildXMLText(text))
    GetContext().mClient->OnScriptMetadataSaved(asset->GetSidecarPath(), text);
  return answer;
}

// A world's copy into the plexa: refused on a client, which has no server plexa, so the
// copy went to the program's own folder ("App Data", "Sdk/Plexa/Assets/..."), unbounded
// and outside the world's quota. A server's plexa is the world's folder itself.
AssetPtr CopyAssetToPlexa(lua_State* L, const lb::Object& arg, bool serverSide)
{
  const AssetPtr asset = Lua::GetAssetArg(arg, 0);
  // A client is refused only when the caller is a world's script; the program's own scripts go on
  // to the copy.
  if (!serverSide && IsWorldCaller(L))
    throw lb::RaiseError{"KE:CopyAssetToPlexa: a world's scripts may not copy assets on a client (no plexa of the "
                         "server here), in '" + ScriptObjectCaps::CallingScript(L) + "'"};
  return Assets::Get().CopyAssetToPlexa(asset);
}

// A world's texture wrapper is written only beside an image of its own folder (the side's
// plexa folder), and on a client in the world's quota: one beside an image of the
// program's own data was a file in the program's folder.
AssetPtr MakeTextureForImage(lua_State* L, const lb::Object& arg, bool serverSide)
{
  constexpr const char* what = "KE:MakeTextureForImage";
  const AssetPtr image = Lua::GetAssetArg(arg, KETYPE_Image);
  Assets& db = Assets::Get();
  // Scripts that are not a world's skip the folder and quota rules below.
  if (!IsWorldCaller(L)) return db.MakeTextureForImageFromScript(L, image, what);
  // A texture that already exists is returned before the folder test, because nothing is written
  // for it. The limits below apply to making a new file.
  if (AssetPtr texture = db.GetTextureForImage(image)) return texture;
  const FilePath folder = SidePlexaFolder(serverSide);
  std::string relative;
  // An empty folder, meaning the side does not run here, is refused just like an image outside it.
  if (folder.IsEmpty() || !str::IsPathUnder(image->mFilePath, folder.ToString(), relative))
    throw lb::RaiseError{std::string(what) + ": a world's scripts may make a texture only for an image of the "
                         "world's own folder, in '" + ScriptObjectCaps::CallingScript(L) + "'"};
  // The real size is unknown until the file is written, so this upper bound stands in for it in
  // the room test. A wrapper of 300 bytes needs room for the charge of 4096 but is afterwards
  // charged for 300.
  constexpr uint64_t kWrapperBytes = 4096; // a wrapper names a sampler and an image: well under this
  std::shared_ptr<AssetSync::UploadQuota> quota = serverSide ? nullptr : GatheredSidecars::Get().WorldQuota();
  if (quota && !quota->HasRoom(StoredAssetCharge(kWrapperBytes)))
    throw lb::RaiseError{fmt::format("{}: world '{}' is over its storage quota ({} of {} bytes stored), in '{}'", what,
                                     quota->mWorldName, quota->mStoredBytes, quota->mStoredBytesLimit,
                                     ScriptObjectCaps::CallingScript(L))};
  AssetPtr wrapper = db.MakeTextureForImageFromScript(L, image, what);
  // Charges the size found on disk, and only when a wrapper was made. A failed attempt costs the
  // world nothing.
  if (wrapper && quota) quota->mStoredBytes += StoredAssetCharge(FileSystem::GetFileSize(FilePath(wrapper->mFilePath)));
  return wrapper;
}

} // namespace

// A strict ordering, as std::sort requires: names that differ only in case are equivalent, and
// their relative order is unspecified. Digits compare as characters, so "a10" comes before "a2".
// Neither pointer may be null.
bool CompareAssetNamesNoCase(const AssetPtr& a, const AssetPtr& b)
{
  // tolower once per byte value rather than once per compared character: a sort of
  // 10,000 names calls this over a hundred thousand times.
  static const std::array<unsigned char, 256> lower = [] {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) t[static_cast<size_t>(c)] = static_cast<unsigned char>(std::tolower(c));
    return t;
  }();
  const std::string& x = a->mName;
  const std::string& y = b->mName;
  const size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast matters for bytes above 127: where char is signed they would be negative and index
    // outside the table.
    const unsigned char cx = lower[static_cast<unsigned char>(x[i])];
    const unsigned char cy = lower[static_cast<unsigned char>(y[i])];
    if (cx != cy) return cx < cy;
  }
  // Reached when one name is the start of the other. The shorter goes first, as "brick" before
  // "Brick2".
  return x.size() < y.size();
}

// Reads 32 hex digits in either case, after an optional opening brace and with dashes skipped
// wherever they stand. Too few digits or another character among them gives an empty Guid, which
// callers can test for. Reading stops at the 32nd digit, so a closing brace after it is never
// looked at.
Guid ParseGuidText(std::string_view text)
{
  size_t i = 0;
  if (i < text.size() && text[i] == '{') ++i;
  uint64_t halves[2] = {0, 0};
  int digits = 0;
  for (; i < text.size() && digits < 32; ++i) {
    const char c = text[i];
    if (c == '-') continue;
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return Guid(); // "}" before the 32nd digit included
    // Digits 0 to 15 fill the first half and 16 to 31 the second. Each shift makes room for one
    // digit, so the text "1f" gives 0x1 and then 0x1f, and the first digit ends up highest.
    uint64_t& half = halves[digits / 16];
    half = (half << 4) | static_cast<uint64_t>(v);
    ++digits;
  }
  return digits == 32 ? Guid(halves[0], halves[1]) : Guid();
}

bool AssetFolderFilter::operator()(const Asset& asset) const
{
  if (asset.IsDeleted()) return false;
  const std::string& rel = asset.mRelPath;
  // Thumbnails are left out even of a recursive listing.
  if (StartsWith(rel, kThumbnailFolder) || !StartsWith(rel, prefix)) return false;
  // The search starts after the prefix, so only deeper slashes count. With the prefix "Textures/",
  // "Textures/a.png" stays, while "Textures/wood/b.png" is dropped for the slash after "wood".
  return recursive || rel.find('/', prefix.size()) == std::string::npos;
}

// Lists one folder level of a source, or the whole source when the subfolder is "*"; the folder
// list stays empty in that case. An unknown source gives two empty lists and no error.
FilteredAssets GetAssetsFiltered(const std::string& assetFolder, const std::string& subfolder,
                                 const std::string& assetType)
{
  FilteredAssets out;
  const Assets& db = Assets::Get();
  AssetSource* source = db.FindSourceByName(assetFolder);
  // Where no source has the name "Plexa-Server", the request is answered from "App Data" instead.
  if (!source && assetFolder == "Plexa-Server") source = db.FindSourceByName("App Data");
  if (!source) return out;
  const uint16_t type = assetType.empty() ? 0 : KETypeGetIdByName(assetType.c_str());
  AssetFolderFilter filter;
  filter.recursive = subfolder == "*";
  // The four spellings of the root leave the prefix as it is. Another subfolder gets a closing
  // slash if it lacks one, so "wood" becomes "wood/" and does not take in "woodland/x.png".
  if (!filter.recursive && !(subfolder.empty() || subfolder == "." || subfolder == "./" || subfolder == "/")) {
    filter.prefix = subfolder;
    if (filter.prefix.back() != '/') filter.prefix.push_back('/');
  }
  if (!filter.recursive) {
    // The thumbnail folder is hidden here to match the filter, which drops the files inside it.
    for (const std::string& name : source->GetSubfolders(filter.prefix))
      if (name != kThumbnailFolder) out.folders.push_back(name);
  }
  std::vector<AssetPtr> candidates = type == 0 ? source->GetAllAssets() : source->GetAssetsOfType(type);
  out.assets.reserve(candidates.size());
  for (AssetPtr& a : candidates)
    if (filter(*a)) out.assets.push_back(std::move(a));
  std::sort(out.assets.begin(), out.assets.end(), CompareAssetNamesNoCase);
  return out;
}

std::vector<AssetPtr> GetDefaultBrushImages()
{
  std::vector<AssetPtr> out;
  // Remembers the ids already taken, so an image that is listed more than once appears a single
  // time, as the first one met.
  std::unordered_set<Guid> kept;
  for (AssetPtr& a : Assets::Get().GetAssetsOfType(KETYPE_Image)) {
    if (a->IsDeleted()) continue;
    const auto& folders = BrushImageFolders();
    if (!StartsWith(a->mRelPath, folders[0]) && !StartsWith(a->mRelPath, folders[1])) continue;
    // Comes after the folder test on purpose: an entry with the same id outside the brush folders
    // must not use up the id and hide the one inside.
    if (!kept.insert(a->mId).second) continue;
    out.push_back(std::move(a));
  }
  return SortedByName(std::move(out));
}

// Runs the script in the Lua state of the given side and takes the "_serialize" field of what it
// returns. A failed run leaves the declaration null; a declaration that fails validation is
// returned together with its error.
ScriptDeclaration ReadScriptDeclaration(const AssetPtr& asset, bool serverSide)
{
  ScriptDeclaration out;
  const Context& context = GetContext();
  LuaState* state = nullptr;
  if (serverSide) {
    if (context.mServer) state = context.mServer->GetLuaState();
  } else if (context.mClient) {
    state = context.mClient->GetLuaState();
  }
  lb::Object result;
  // The script's top-level code runs again on every read: that is how its declaration is had.
  const std::shared_ptr<LuaScriptFile> file = asset ? MakeAssetScriptFile(asset) : nullptr;
  // The order of the tests guards the pointers: the state is checked before it is asked whether it
  // is open, and the file before it is run.
  if (!state || !state->IsOpen() || !file || !state->DoFileAsset(file.get(), result, std::string())) {
    out.error = kDeclarationError;
    return out;
  }
  lua_State* L = state->GetL();
  lb::StackGuard guard(L);
  result.Push(L);
  const int type = lua_type(L, -1);
  // A script may return nothing or a plain value, and indexing nil or a number would raise a Lua
  // error, so the field is read only from a table or userdata.
  if (type == LUA_TTABLE || type == LUA_TUSERDATA) {
    lua_getfield(L, -1, "_serialize");
    const int declared = lua_type(L, -1);
    if (declared == LUA_TTABLE || declared == LUA_TUSERDATA) out.declaration = VarTable::FromLua(L, -1);
  }
  // A script that declares nothing is no failure: it gets an empty table, so callers can merge
  // without a null check once the error is empty.
  if (!out.declaration) out.declaration = std::make_shared<VarTable>();
  out.error = out.declaration->ValidateMetadata(serverSide);
  return out;
}

// Members that depend on the side capture it by value, which fixes the answer for this binding.
// The others are plain functions and behave alike on both sides.
void BindKEAssetMembers(lb::Usertype<KE>& ut, bool serverSide)
{
  const bool s = serverSide;
  ut.Fn("GetAssets", +[](KE&, lua_State* L) { return AssetArray(L, SortedByName(Assets::Get().GetAllAssets())); })
    .Fn("GetAssetsFiltered",
        +[](KE&, lua_State* L, const std::string& folder, const std::string& subfolder, const std::string& type) {
          const FilteredAssets found = GetAssetsFiltered(folder, subfolder, type);
          // The tuple becomes two Lua results, the assets first and the subfolder names second.
          return std::make_tuple(AssetArray(L, found.assets), StringArray(L, found.folders));
        })
    .Fn("GetAssetSources", +[](KE&, lua_State* L) { return StringArray(L, Assets::Get().GetSourceNames()); })
    .Fn("GetScriptMetadata", [s](KE&, lua_State* L, lb::Object asset) { return GetScriptMetadata(L, asset, s); })
    .Fn("SaveScriptMetadata",
        [s](KE&, lua_State* L, lb::Object asset, std::shared_ptr<VarTable> table, int64_t version) {
          return SaveScriptMetadata(L, asset, table, version, s);
        })
    .Fn("GetDefaultBrushImages", +[](KE&, lua_State* L) { return AssetArray(L, GetDefaultBrushImages()); })
    .Fn("AssetPathInPlexa", [s](KE&, lb::Object asset) { return AssetPathInPlexa(*Lua::GetAssetArg(asset, 0), s); })
    .Fn("GetBuiltinMaterial", +[](KE&, const std::string& name) { return GetBuiltinMaterial(name); })
    .Fn("GetTextureForImage",
        +[](KE&, lb::Object image) { return Assets::Get().GetTextureForImage(Lua::GetAssetArg(image, KETYPE_Image)); })
    .Fn("MakeTextureForImage", [s](KE&, lua_State* S, lb::Object image) { return MakeTextureForImage(S, image, s); })
    .Fn("GetImageSupport", +[](KE&, lua_State* L, lb::Object image) { return GetImageSupport(L, image); })
    .Fn("CopyAssetToPlexa", [s](KE&, lua_State* S, lb::Object asset) { return CopyAssetToPlexa(S, asset, s); })
    .Fn("GetThumbnailForAsset", +[](KE&, lua_State* L, lb::Object asset) { return GetThumbnailForAsset(L, asset); })
    .Fn("GetAssetsChangeCounter", +[](KE&) { return static_cast<int64_t>(Assets::Get().GetChangeCounter()); });
}

} // namespace ke::studio
