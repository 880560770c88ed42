// Object and asset thumbnails: the script functions' request, the queue of requests,
// the thumbnail camera prepared every frame, the readback after the warm-up and the
// saved file (ObjectThumbnail.h).
#include "ObjectThumbnail.h"

#include "Context.h"
#include "Studio.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/Image/Image.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Math/Color.h"
#include "Core/Math/Frustum.h"
#include "Core/Script/FrameTime.h"
#include "Core/Script/LuaBindClass.h"
#include "Core/Script/LuaBindCore.h"
#include "Render/Backend/Common/BackendBase.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"
#include "Scene/VoxelData.h"
#include "Scene/VoxelDataResource.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Scene/VoxelApi/IVoxelContext.h"
#include "Studio/Server/ServerSide.h"
#include "kmRendScene/Shared/KmObb.h"
#include "Network/Stream/KmCrc32.h"
#include "BuiltinNames.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <system_error>
#include <vector>

namespace ke::studio {
namespace {

constexpr double kReadbackTimeout = 5.0;
// Entity boxes come from the voxel context in renderer units while cameras are placed in metres: a
// length of 4096 there is 0.5 m here.
constexpr float kRendererUnitsPerMetre = 8192.0f;

Vec3f Add(const Vec3f& a, const Vec3f& b) { return Vec3f(a.x + b.x, a.y + b.y, a.z + b.z); }
Vec3f Scale(const Vec3f& a, float s) { return Vec3f(a.x * s, a.y * s, a.z * s); }
float Dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
float Length(const Vec3f& a) { return std::sqrt(Dot(a, a)); }

// The value of one option as the class it must be; null when absent or of another type.
template <typename T>
const T* OptionOf(const lb::Table& table, const char* key)
{
  // The result points at the value Lua holds, not at a copy, so it is good only while the table
  // keeps that value. The callers copy what they need straight away.
  lua_State* L = table.State();
  if (!L) return nullptr;
  lb::StackGuard guard(L);
  table.Push(L);
  lua_getfield(L, -1, key);
  return lb::IsClass<T>(L, -1) ? lb::ClassPtr<T>(L, -1) : nullptr;
}

int OptionType(const lb::Table& table, const char* key)
{
  // lua_type does not convert: a size given as the string "128" reports LUA_TSTRING and is not
  // taken for a number. A missing key reports nil.
  lua_State* L = table.State();
  if (!L) return LUA_TNIL;
  lb::StackGuard guard(L);
  table.Push(L);
  lua_getfield(L, -1, key);
  return lua_type(L, -1);
}

scene::Object* ObjectOf(const lb::Object& value)
{
  lua_State* L = value.State();
  if (!L || !value.Valid()) return nullptr;
  lb::StackGuard guard(L);
  value.Push(L);
  return lb::IsClass<scene::Object>(L, -1) ? lb::ClassPtr<scene::Object>(L, -1) : nullptr;
}

std::string LabelOf(const ObjectThumbnailRequest& request)
{
  // An asset request is labelled by its path only while it still holds the asset. After
  // MaterializeAssetThumbnail has taken the asset, the name is what is left.
  return request.asset ? request.asset->mRelPath : request.name;
}

bool HasRenderer()
{
  Studio* studio = Studio::GetProcessStudio();
  return studio && studio->HasRealBackend();
}

// Below the user's own folders, as screenshots are: the app data folder beside the
// executable may be read-only or a source checkout.
FilePath ScreenshotsFolder()
{
  const Context& context = GetContext();
  const FilePath& root = context.mPersistPath.IsEmpty() ? context.mUserDataPath : context.mPersistPath;
  return root.Join("Studio").Join("Screenshots");
}

// The first loaded VoxelData of an object tree, depth first, own components first.
scene::Object* FirstLoadedVoxelObject(scene::Object& object)
{
  for (const auto& component : object.GetComponents())
    if (component && component->GetType() == scene::VoxelData::kType &&
        static_cast<scene::VoxelData*>(component.get())->mLoaded)
      return &object;
  for (const auto& child : object.GetChildren())
    if (child)
      if (scene::Object* found = FirstLoadedVoxelObject(*child)) return found;
  return nullptr;
}

// A thumbnail the studio wrote says so inside the file, so a later write may replace it and
// nothing else: a PNG text chunk after the header, a JPEG comment after the start marker.
constexpr std::string_view kThumbnailMark = "Kelvane Studio thumbnail";

// Inserts the mark into an encoded image without touching the picture data. Bytes too short for
// the format, or a JPEG without its start marker, stay unmarked; a file written that way would
// later be refused as a target, since IsStudioThumbnailFile could not recognise it.
void MarkThumbnailBytes(std::vector<uint8_t>& bytes, bool jpg)
{
  std::vector<uint8_t> insert;
  size_t at = 0;
  if (jpg) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xD8) return;
    // A JPEG segment length counts its own two bytes: the mark has 24 characters, so the length is
    // 26, written high byte first as 00 1A.
    const size_t length = kThumbnailMark.size() + 2;
    insert = {0xFF, 0xFE, uint8_t(length >> 8), uint8_t(length)};
    insert.insert(insert.end(), kThumbnailMark.begin(), kThumbnailMark.end());
    at = 2;
  } else {
    constexpr size_t kAfterHeader = 8 + 25; // signature, then the IHDR chunk
    if (bytes.size() < kAfterHeader) return;
    std::string body = "tEXtSoftware";
    body.push_back('\0');
    body += kThumbnailMark;
    // The PNG length field covers the data but not the four type letters: the body has 4 + 8 + 1 +
    // 24 = 37 bytes, so 33 is stored. The checksum below covers type and data, thus the whole
    // body, but not the length field.
    const uint32_t length = uint32_t(body.size() - 4);
    insert = {uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8), uint8_t(length)};
    insert.insert(insert.end(), body.begin(), body.end());
    uint32_t crc = 0;
    KmCrc32Init(crc);
    KmCrc32Update(crc, body.data(), body.size());
    uint8_t crcBytes[4];
    KmCrc32Final(crc, crcBytes);
    insert.insert(insert.end(), crcBytes, crcBytes + 4);
    at = kAfterHeader;
  }
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), insert.begin(), insert.end());
}

// The mark sits in the first bytes of a file the studio wrote.
bool IsStudioThumbnailFile(const std::string& path)
{
  // O_NOFOLLOW makes the open fail on a symbolic link, which then counts as a foreign file. The
  // 256 bytes read are enough: the mark ends at byte 74 in a PNG and at byte 30 in a JPEG.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  char head[256];
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
  return n > 0 && std::string_view(head, size_t(n)).find(kThumbnailMark) != std::string_view::npos;
}

// The file a thumbnail may be written to: inside its folder once links are resolved, and
// either new or a regular file the studio made. "" (logged) otherwise.
std::string CheckedThumbnailTarget(const ObjectThumbnailRequest& request)
{
  const std::string path = ThumbnailPathOf(request);
  const std::filesystem::path target(path);
  std::error_code ec;
  // An error here is not tested by itself: canonical needs an existing folder and sets ec anew, so
  // a folder that could not be made is reported by the check below.
  std::filesystem::create_directories(target.parent_path(), ec);
  const std::filesystem::path folder = std::filesystem::canonical(target.parent_path(), ec);
  if (ec) {
    KE_LOG_ERROR("Object thumbnail: folder of '{}' not usable ({})", path, ec.message());
    return {};
  }
  const std::filesystem::path resolved = folder / target.filename();
  if (!IsThumbnailFileName(target.stem().string()) || resolved.parent_path() != folder) {
    KE_LOG_ERROR("Object thumbnail: '{}' is not a file name inside its folder", path);
    return {};
  }
  // lstat looks at the entry itself, so a link is seen as a link and refused for not being a
  // regular file. When nothing has that name yet, lstat fails and the path is accepted as new.
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) == 0 &&
      (!S_ISREG(info.st_mode) || !IsStudioThumbnailFile(resolved.string()))) {
    KE_LOG_ERROR("Object thumbnail: '{}' exists and is not a thumbnail the studio made; it is left as it is",
                 resolved.string());
    return {};
  }
  return resolved.string();
}

void FlipRows(std::vector<uint8_t>& pixels, uint32_t width, uint32_t height)
{
  // Works on four bytes per pixel and swaps from both ends inwards: with 5 rows, 0 and 4 swap,
  // then 1 and 3, and row 2 stays. The height must be at least 1, because height - 1 would wrap
  // around at 0; the caller checks this.
  const size_t row = size_t{width} * 4;
  for (uint32_t top = 0, bottom = height - 1; top < bottom; ++top, --bottom)
    std::swap_ranges(pixels.begin() + static_cast<std::ptrdiff_t>(top * row),
                     pixels.begin() + static_cast<std::ptrdiff_t>((top + 1) * row),
                     pixels.begin() + static_cast<std::ptrdiff_t>(bottom * row));
}

} // namespace

// Picks where the thumbnails of a source's assets go. A source of the user's own keeps them below
// its root. For a source inside the app data folder they go to a folder of the user instead, which
// is registered as an asset source so that the written images can become assets too.
std::string AssetThumbnailFolder(const AssetSource& source)
{
  const Context& context = GetContext();
  const FilePath root(source.mRootFolder);
  bool shipped = !context.mAppDataPath.IsEmpty() && root.IsInside(context.mAppDataPath);
#ifdef KE_BUILD_DATA_DIR
  shipped = shipped || root.IsInside(FilePath(KE_BUILD_DATA_DIR));
#endif
  if (!shipped) return source.mRootFolder + std::string(kThumbnailFolder);
  const FilePath& user = context.mPersistPath.IsEmpty() ? context.mUserDataPath : context.mPersistPath;
  // The closing slash is needed because the folder name is appended as plain text below.
  const std::string sourceRoot = user.Join("Studio").Join("Thumbnails").ToString() + "/";
  std::error_code ec;
  std::filesystem::create_directories(sourceRoot + std::string(kThumbnailFolder), ec);
  // This runs for every asset thumbnail of such a source, so the lookup keeps the same root from
  // being added twice.
  if (!Assets::Get().FindSourceByRoot(sourceRoot))
    Assets::Get().AddSource(sourceRoot, std::string(kUserThumbnailsSource), false, true, true, false);
  return sourceRoot + std::string(kThumbnailFolder);
}

bool IsThumbnailFileName(std::string_view name)
{
  // The limit counts bytes, not characters. The cast below matters for UTF-8: where char is
  // signed, bytes from 0x80 up are negative and would be refused as control characters.
  if (name.empty() || name.size() > kMaxThumbnailNameBytes || name == "." || name == "..") return false;
  for (const char c : name)
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  return true;
}

// Gives the world centre and the edge lengths of the voxels in metres. A size of zero is the
// answer for "no bounds", which callers test by adding up the three edges; centre means nothing
// then.
void VoxelDataBounds(scene::Object& object, scene::VoxelData& data, Vec3f& centre, Vec3f& size)
{
  centre = Vec3f(0.0f, 0.0f, 0.0f);
  size = Vec3f(0.0f, 0.0f, 0.0f);
  if (!data.mResource) return;
  const scene::VoxelDataResource::Box3& box = data.mResource->mContentBounds;
  // A minimum above its maximum marks a box without voxels.
  if (box.min[0] > box.max[0] || box.min[1] > box.max[1] || box.min[2] > box.max[2]) return;
  const float voxel = data.mResource->GetVoxelSize();
  Vec3f position(0.0f, 0.0f, 0.0f);
  if (scene::Transform* t = object.GetTransform()) position = t->GetWorldPosition();
  // Both ends of the box are inclusive, hence the + 1: cells 0 to 9 at a voxel size of 0.1 are 10
  // cells, or 1.0 m, and the centre lies 0.5 m from the object's position on that axis.
  size = Vec3f(float(box.max[0] - box.min[0] + 1) * voxel, float(box.max[1] - box.min[1] + 1) * voxel,
               float(box.max[2] - box.min[2] + 1) * voxel);
  centre = Vec3f(position.x + (float(box.min[0]) * voxel + size.x * 0.5f),
                 position.y + (float(box.min[1]) * voxel + size.y * 0.5f),
                 position.z + (float(box.min[2]) * voxel + size.z * 0.5f));
}

// Names a thumbnail by local time, down to the second. An empty string means that the time could
// not be read or formatted.
std::string ThumbnailTimeName()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return {};
  try {
    return fmt::format("thumb {:%Y-%m-%d %H-%M-%S}", local);
  } catch (const std::exception&) {
    return {};
  }
}

// Overwrites only the fields whose option is present with the right type, so the defaults must be
// set before the call. Options of a wrong type are passed over; a bad name is the one thing that
// makes the whole request fail.
bool ReadThumbnailOptions(const lb::Object& opts, ObjectThumbnailRequest& request)
{
  if (opts.Type() != LUA_TTABLE) return true;
  const lb::Table table(opts);
  if (const auto* size = OptionOf<TVector2<float>>(table, "size")) {
    // Clamped before the cast, since converting a float beyond the range of int32_t is undefined.
    // 200.7 becomes 200, while 0 and negative sizes become 1, which keeps later divisions by the
    // size valid.
    request.width = std::max(1, static_cast<int32_t>(std::clamp(size->x, -1.0f, 65536.0f)));
    request.height = std::max(1, static_cast<int32_t>(std::clamp(size->y, -1.0f, 65536.0f)));
  } else if (OptionType(table, "size") == LUA_TNUMBER) {
    const double n = std::clamp(table.Get<double>("size"), -1.0, 65536.0);
    request.width = request.height = std::max(1, static_cast<int32_t>(n));
  }
  if (const auto* colour = OptionOf<Colorf>(table, "bgColor")) {
    request.bgColor[0] = colour->r;
    request.bgColor[1] = colour->g;
    request.bgColor[2] = colour->b;
    request.bgColor[3] = colour->a;
  }
  if (OptionType(table, "jpg") == LUA_TBOOLEAN) request.jpg = table.Get<bool>("jpg");
  if (OptionType(table, "name") == LUA_TSTRING) {
    // Read with its length: a NUL inside must refuse the name, not cut it.
    lua_State* L = table.State();
    lb::StackGuard guard(L);
    table.Push(L);
    lua_getfield(L, -1, "name");
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    const std::string_view name(text ? text : "", text ? length : 0);
    if (!IsThumbnailFileName(name)) {
      KE_LOG_ERROR("Thumbnail: the name option must be one file name (at most {} bytes, no folders, no control "
                   "characters); refused a name of {} bytes",
                   kMaxThumbnailNameBytes, name.size());
      return false;
    }
    request.name = std::string(name);
  }
  if (OptionType(table, "warmupFrames") == LUA_TNUMBER) {
    const double w = table.Get<double>("warmupFrames");
    // Only whole numbers count: 2.5 leaves the default and -3 becomes 0. NaN is not equal to
    // itself, so it fails the test and never reaches the cast.
    if (w == std::floor(w)) request.warmupFrames = static_cast<int32_t>(std::clamp(w, 0.0, 100000.0));
  }
  const auto* camPos = OptionOf<TVector3<float>>(table, "camPos");
  const auto* camRot = OptionOf<TVector3<float>>(table, "camRot");
  // Position and rotation work only as a pair; one alone is ignored and the camera is framed
  // automatically. Focus and radius below follow the same rule.
  if (camPos && camRot) {
    request.explicitCamera = true;
    request.camPos = *camPos;
    request.camRot = *camRot;
  }
  const auto* focus = OptionOf<TVector3<float>>(table, "focus");
  if (focus && OptionType(table, "radius") == LUA_TNUMBER) {
    request.hasFocus = true;
    request.focus = *focus;
    request.radius = table.Get<float>("radius");
  }
  return true;
}

void SetThumbnailRenderSize(ObjectThumbnailRequest& request)
{
  // Renders larger than the output by a whole factor, to be scaled down when saved. 128 x 128 gets
  // factor 4 and renders at 512 x 512; 1500 x 800 gets 4096 / 1500 = 2. At 5000 the division gives
  // 0, which the next line lifts to 1. Width and height must be at least 1.
  int32_t f = std::min(4, 4096 / std::max(request.width, request.height));
  if (f < 2) f = 1;
  request.renderWidth = request.width * f;
  request.renderHeight = request.height * f;
}

bool IsThumbnailTarget(const scene::Object* object)
{
  // Only an object whose voxels the renderer shows (a voxel entity) has a picture.
  if (object && object->mEntityId >= 0) return true;
  KE_LOG_ERROR("CaptureObjectThumbnail: no target object (pass an Object or select a voxel object)");
  return false;
}

std::string LuaRequestObjectThumbnail(scene::Scene* scene, const lb::Object& target, const lb::Object& opts)
{
  ObjectThumbnailRequest request;
  // Set before the options are read, so that warmupFrames can replace it.
  request.warmupFrames = 20;
  if (!HasRenderer()) {
    KE_LOG_ERROR("CaptureObjectThumbnail: no renderer available (headless?)");
    return {};
  }
  scene::Object* object = ObjectOf(target);
  // Without a usable target object the first loaded voxel object of the scene stands in.
  if (!object && scene && scene->GetRootObject()) object = FirstLoadedVoxelObject(*scene->GetRootObject());
  if (!IsThumbnailTarget(object)) return {};
  request.entityId = object->mEntityId;
  request.scene = object->GetScene();
  if (!ReadThumbnailOptions(opts, request)) return {};
  // The name is fixed now: ThumbnailPathOf would otherwise take the time once here and again at
  // saving, and the returned path would not match the file.
  if (request.name.empty()) request.name = ThumbnailTimeName();
  SetThumbnailRenderSize(request);
  // Must come before the submit, which moves the request away.
  const std::string path = ThumbnailPathOf(request);
  SubmitObjectThumbnail(std::move(request));
  return path;
}

std::string LuaMakeAssetThumbnail(scene::Scene* scene, const lb::Object& assetArg, const lb::Object& opts)
{
  if (!HasRenderer()) {
    KE_LOG_ERROR("MakeThumbnailForAsset: no renderer available (headless?)");
    return {};
  }
  std::shared_ptr<Asset> asset;
  if (lua_State* L = assetArg.State(); L && assetArg.Valid()) {
    lb::StackGuard guard(L);
    assetArg.Push(L);
    // The type is tested before the conversion, so a value that is not an asset leaves the pointer
    // null and is reported below.
    if (lb::Is<std::shared_ptr<Asset>>(L, -1)) asset = assetArg.As<std::shared_ptr<Asset>>();
  }
  if (!scene || !asset) {
    KE_LOG_ERROR("MakeThumbnailForAsset: no {}", !scene ? "scene" : "asset");
    return {};
  }
  if (asset->mType != scene::VoxelData::kVoxelFileType) {
    KE_LOG_ERROR("MakeThumbnailForAsset: unsupported asset type {} of '{}' (only VoxelFile for now)",
                 KETypeGetName(asset->mType), asset->mRelPath);
    return {};
  }
  if (!asset->mSource) {
    KE_LOG_ERROR("MakeThumbnailForAsset: asset '{}' has no source", asset->mRelPath);
    return {};
  }
  ObjectThumbnailRequest request;
  request.asset = asset;
  request.scene = scene;
  request.width = request.height = 128;
  request.name = asset->mId.ToString();
  // Kept apart from the asset pointer, which is given up before rendering: after the readback the
  // server is still told which asset the picture belongs to.
  request.assetId = asset->mId;
  request.outputFolder = AssetThumbnailFolder(*asset->mSource);
  request.warmupFrames = 20;
  if (opts.Type() == LUA_TTABLE) {
    const lb::Table table(opts);
    // The squared length must exceed 0.0001, that is a length above 0.01, so that scaling to
    // length 1 does not divide by nearly nothing. The up vector is read only together with a
    // usable dir.
    if (const auto* dir = OptionOf<TVector3<float>>(table, "dir"); dir && Dot(*dir, *dir) > 0.0001f) {
      request.hasDir = true;
      request.dir = Scale(*dir, 1.0f / Length(*dir));
      if (const auto* up = OptionOf<TVector3<float>>(table, "up"); up && Dot(*up, *up) > 0.0001f)
        request.up = Scale(*up, 1.0f / Length(*up));
    }
    // A live object that already shows the voxels can be photographed in place, which spares the
    // temporary object. The output name and folder remain those of the asset.
    if (scene::Object* from = ObjectOf(table.Field("fromObject"))) {
      auto* data = static_cast<scene::VoxelData*>(from->GetVoxelData());
      if (data && from->mEntityId >= 0) {
        Vec3f centre, size;
        VoxelDataBounds(*from, *data, centre, size);
        request.entityId = from->mEntityId;
        // The static volume has no resource bounds: its entity's box frames it then.
        request.hasFocus = size.x + size.y + size.z > 0.0f;
        request.focus = centre;
        // Half the diagonal of the box: edges of 3, 4 and 12 m have a diagonal of 13 m, so the
        // radius is 6.5 m. The lower limit keeps the camera from landing on the centre of a tiny
        // object.
        request.radius = std::max(0.05f, Length(size) * 0.5f);
        // With the asset gone, UpdateObjectThumbnail skips materializing and goes straight to the
        // camera.
        request.asset.reset();
      } else {
        KE_LOG_WARN("MakeThumbnailForAsset: fromObject has no live voxel entity - falling back to the asset's file "
                    "content");
      }
    }
  }
  SetThumbnailRenderSize(request);
  KE_LOG_INFO("MakeThumbnailForAsset: requested for '{}' ({}) -> {}", asset->mRelPath, request.name,
              request.outputFolder);
  const std::string path = ThumbnailPathOf(request);
  SubmitObjectThumbnail(std::move(request));
  return path;
}

// Used both for the path returned to the script and for the save, so the two agree as long as
// name, folder and format do not change in between. An empty folder means the user's screenshots.
std::string ThumbnailPathOf(const ObjectThumbnailRequest& request)
{
  const FilePath folder = request.outputFolder.empty() ? ScreenshotsFolder() : FilePath(request.outputFolder);
  const std::string name = request.name.empty() ? ThumbnailTimeName() : request.name;
  return folder.Join(name + (request.jpg ? ".jpg" : ".png")).ToString();
}

// One request runs at a time in the context's single slot; the others wait in order of arrival.
// The active flag is set on queued requests too, so that one runs as soon as FinishObjectThumbnail
// moves it into the slot.
void SubmitObjectThumbnail(ObjectThumbnailRequest request)
{
  Context& context = GetContext();
  request.active = true;
  // Taken before the moves below empty the request.
  const std::string label = LabelOf(request);
  if (context.mObjectThumbnail.active) {
    context.mThumbnailQueue.push_back(std::move(request));
    KE_LOG_INFO("Object thumbnail: queued '{}' ({} waiting)", label, context.mThumbnailQueue.size());
    return;
  }
  context.mObjectThumbnail = std::move(request);
  KE_LOG_INFO("Object thumbnail: starting '{}'", label);
}

// The common end of a request, successful or not: frees what it holds, then starts the next one
// waiting. Callers hold a reference to this same slot, which names a different request after this
// call, so they must return without touching it again.
void FinishObjectThumbnail(render::BackendBase* backend)
{
  Context& context = GetContext();
  ObjectThumbnailRequest& running = context.mObjectThumbnail;
  // The id is already 0 when the result was taken, so only a readback still pending is released.
  if (backend && running.readbackId != 0) backend->ReleaseReadback(running.readbackId);
  running.readbackId = 0;
  // Only a weak reference is held: if the scene has dropped the object in the meantime, there is
  // nothing to destroy.
  if (std::shared_ptr<scene::Object> temp = running.tempObject.lock())
    if (scene::Scene* scene = temp->GetScene()) scene->DestroyObject(temp.get());
  running.tempObject.reset();
  running.asset.reset();
  running.active = false;
  KE_LOG_INFO("Object thumbnail: finished '{}'", running.name);
  // Back to defaults before the queue is looked at, so that nothing of the finished request
  // remains in an idle slot.
  running = ObjectThumbnailRequest{};
  if (context.mThumbnailQueue.empty()) return;
  running = std::move(context.mThumbnailQueue.front());
  context.mThumbnailQueue.erase(context.mThumbnailQueue.begin());
  KE_LOG_INFO("Object thumbnail: starting queued '{}' ({} more waiting)", LabelOf(running),
              context.mThumbnailQueue.size());
}

bool MaterializeAssetThumbnail(ObjectThumbnailRequest& request)
{
  // The asset leaves the request whatever happens next, so this step is not repeated on the
  // following frame. On false the caller has to finish the request.
  const std::shared_ptr<Asset> asset = std::move(request.asset);
  request.asset.reset();
  if (!asset || !request.scene) return false;
  scene::Scene& scene = *request.scene;
  const std::shared_ptr<scene::Object> object = scene.CreateObject(nullptr, "Asset Thumbnail Temp");
  if (!object) return false;
  object->SetSave(false);
  if (scene::Transform* t = object->GetTransform()) t->SetWorldPosition(Vec3f(0.0f, 0.0f, 0.0f));
  auto* data = static_cast<scene::VoxelData*>(object->GetVoxelData());
  if (!data && object->IsLive()) data = static_cast<scene::VoxelData*>(object->AddVoxelData().get());
  if (data) {
    // The asset is set and the scene told of it first; the bounds and the entity id read below
    // depend on that.
    data->SetAsset(asset);
    scene.OnVoxelDataChanged(data);
  }
  Vec3f centre, size;
  if (data) VoxelDataBounds(*object, *data, centre, size);
  const int32_t entity = object->mEntityId;
  if (!data || entity < 0 || size.x + size.y + size.z <= 0.0f) {
    KE_LOG_ERROR("MakeThumbnailForAsset: no voxel geometry for asset '{}' (entity={})", asset->mRelPath, entity);
    // The request does not know the object yet, so FinishObjectThumbnail could not remove it; it
    // has to go here.
    scene.DestroyObject(object.get());
    return false;
  }
  request.tempObject = object;
  request.entityId = entity;
  request.hasFocus = true;
  request.focus = centre;
  request.radius = std::max(0.05f, Length(size) * 0.5f);
  KE_LOG_INFO("Asset thumbnail: materialized '{}' (entity={}, radius={:.2f}m), rendering {} warmup frames",
              asset->mRelPath, entity, request.radius, request.warmupFrames);
  return true;
}

void BoundingSphereOfBox(const Vec3f& origin, const Vec3f edges[3], Vec3f& centre, float& radius)
{
  // The three edges added up give the diagonal from the origin corner to the opposite one. Its
  // middle is the centre and half its length the radius: edges 2, 3 and 6 at right angles give a
  // diagonal of 7 and a radius of 3.5.
  const Vec3f sum = Add(Add(edges[0], edges[1]), edges[2]);
  centre = Add(origin, Scale(sum, 0.5f));
  radius = Length(sum) * 0.5f;
}

void BoundingSphereOfBox(const KmObb& box, Vec3f& centre, float& radius)
{
  Vec3f edges[3];
  for (int i = 0; i < 3; ++i)
    edges[i] = Vec3f(box.axis[i][0] * box.size[i], box.axis[i][1] * box.size[i], box.axis[i][2] * box.size[i]);
  BoundingSphereOfBox(Vec3f(box.origin[0], box.origin[1], box.origin[2]), edges, centre, radius);
}

void SetExplicitThumbnailCamera(ObjectThumbnailRequest& request)
{
  // The output size serves here; the render size is a whole multiple of it and has the same ratio.
  const float aspect = request.height >= 1 ? float(request.width) / float(request.height) : 1.0f;
  CameraState camera;
  camera.SetPosition(request.camPos);
  camera.SetEulerAngles(request.camRot);
  camera.SetFrustum(Frustum(0.05f, 2000.0f, 60.0f, aspect));
  request.cameraWorld = camera.GetWorldMatrix();
  request.projection = camera.GetProjection().GetProjectionMatrix();
}

void FrameThumbnailSphere(ObjectThumbnailRequest& request, const Vec3f& centre, float radius)
{
  const float aspect = request.height >= 1 ? float(request.width) / float(request.height) : 1.0f;
  // This is 20 degrees in radians, half of the 40 given to the frustum below. The two must be
  // changed together, or the object no longer fits the picture.
  float a = 0.34906584f;
  // In a picture taller than wide the horizontal angle is the tighter one. At an aspect of 0.5 the
  // half angle drops from 20 to about 10.3 degrees, which moves the camera further away.
  if (aspect < 1.0f) a = std::atan(std::tan(a) * aspect);
  // The sine, not the tangent, gives the distance at which the view's edge just touches the
  // sphere. For radius 1 in a square picture that is 2.92, and with the 5 percent margin about
  // 3.07.
  const float d = radius / std::sin(a) * 1.05f;
  Vec3f dir = request.dir, up = request.up;
  if (!request.hasDir) {
    const Vec3f v(-0.5f, 0.35f, 1.0f);
    dir = Scale(v, 1.0f / Length(v));
    up = Vec3f(0.0f, 1.0f, 0.0f);
  }
  // A view direction almost parallel to up leaves the sideways axis undefined. A near-vertical
  // direction then takes z as up, the others take y.
  if (std::fabs(Dot(dir, up)) > 0.99f)
    up = std::fabs(dir.y) > 0.99f ? Vec3f(0.0f, 0.0f, 1.0f) : Vec3f(0.0f, 1.0f, 0.0f);
  const Vec3f eye = Add(centre, Scale(dir, d));
  request.cameraWorld = TMatrix4<float>::LookAt(eye, centre, up).GetInverted();
  // Near and far follow the distance: at radius 1 and distance 3.07 they are 1.07 and 7.07, which
  // encloses the sphere from 2.07 to 4.07.
  Frustum frustum(std::max(d - 2.0f * radius, 0.01f), d + 4.0f * radius, 40.0f, aspect);
  request.projection = frustum.UpdateProjection().GetProjectionMatrix();
}

// Prepares the running request for this frame. An asset is first turned into a temporary object;
// after that the camera is placed anew on each call, from the explicit camera, the focus or the
// entity's box, in that order of preference.
void Studio::UpdateObjectThumbnail()
{
  Context& context = GetContext();
  ObjectThumbnailRequest& request = context.mObjectThumbnail;
  // The frame renders the thumbnail pass only once its camera is placed.
  mThumbnailMode = false;
  // The scene generation is recorded when the readback is requested, so it can be compared only
  // while an id is set.
  if (request.readbackId != 0 && mClient && mClient->GetSceneGeneration() != request.sceneGeneration) {
    KE_LOG_INFO("Object thumbnail: cancelled on scene reset");
    FinishObjectThumbnail(mBackend);
    return;
  }
  if (!request.active) return;
  if (request.asset) {
    // Either way no camera is placed in this call; a materialized object gets its first one on the
    // next.
    if (!MaterializeAssetThumbnail(request)) FinishObjectThumbnail(mBackend);
    return;
  }
  if (request.explicitCamera) {
    SetExplicitThumbnailCamera(request);
    mThumbnailMode = true;
    return;
  }
  Vec3f centre = request.focus;
  float radius = std::max(0.05f, request.radius);
  if (!request.hasFocus) {
    IVoxelContext* voxels = mVoxelWorld ? mVoxelWorld->GetVoxelContext() : nullptr;
    KmObb box;
    // Asked again on each call, so the camera follows an entity that moves or grows during the
    // warm-up.
    if (!voxels || !voxels->GetEntityWorldBox(request.entityId, box)) {
      KE_LOG_ERROR("Object thumbnail: entity {} not found", request.entityId);
      FinishObjectThumbnail(mBackend);
      return;
    }
    BoundingSphereOfBox(box, centre, radius);
    centre = Scale(centre, 1.0f / kRendererUnitsPerMetre);
    radius = std::max(0.05f, radius / kRendererUnitsPerMetre);
  }
  FrameThumbnailSphere(request, centre, radius);
  mThumbnailMode = true;
}

// Moves the running request one step on: the first call asks for the pixels, this and later calls
// poll for them, and the result is saved and the request finished. The readback source comes in as
// a plain function with a context pointer, so nothing here depends on Studio.
void ServiceObjectThumbnailReadback(render::BackendBase& backend, uint64_t (*requestReadback)(void*), void* context,
                                    ServerSide* server, ClientSide* client, bool flipRows)
{
  ObjectThumbnailRequest& request = GetContext().mObjectThumbnail;
  if (!request.active) return;
  if (request.readbackId == 0) {
    request.readbackId = requestReadback(context);
    request.readbackStart = GetAppTime();
    request.sceneGeneration = client ? client->GetSceneGeneration() : 0;
    if (request.readbackId == 0) {
      KE_LOG_ERROR("Object thumbnail: readback request rejected");
      FinishObjectThumbnail(&backend);
      return;
    }
    // A device that has the pixels at once hands them over in this frame, not the next.
    backend.ServiceReadbacks();
  }
  render::ReadbackResult result;
  if (backend.TakeReadbackResult(request.readbackId, result)) {
    // The result has been taken, so the id is cleared to keep FinishObjectThumbnail from releasing
    // it.
    request.readbackId = 0;
    // Flipping needs a successful result with at least four bytes for each pixel; anything less is
    // left to SaveObjectThumbnailRT, which rejects it by the same test.
    if (flipRows && result.state == 2 && result.height > 0 &&
        result.data.size() >= size_t{result.width} * result.height * 4)
      FlipRows(result.data, result.width, result.height);
    SaveObjectThumbnailRT(request, result);
    if (!request.assetId.IsEmpty() && server) server->NoteAssetForClients(request.assetId);
    FinishObjectThumbnail(&backend);
    return;
  }
  // Waiting goes on only while the backend still knows the readback and the time limit has not
  // passed. Otherwise the request is given up, so that the queue behind it does not stall.
  if (backend.IsReadbackReady(request.readbackId) != 0 && GetAppTime() - request.readbackStart < kReadbackTimeout)
    return;
  KE_LOG_ERROR("Object thumbnail: readback cancelled or timed out");
  FinishObjectThumbnail(&backend);
}

void Studio::CaptureObjectThumbnailNow()
{
  if (!mBackend) return;
  // Both GPU devices keep GL's rows in a target, so it reads back bottom row first.
  const bool flip = mBackendType == render::BackendType::GL || mBackendType == render::BackendType::WebGPU;
  ServiceObjectThumbnailReadback(
    *mBackend,
    +[](void* self) -> uint64_t {
      auto* studio = static_cast<Studio*>(self);
      const render::RenderTargetInfo& target = studio->mRender.mainTarget;
      // A result of 0 means that nothing was requested; the caller then reports the rejection and
      // finishes the request.
      if (!target.handle.IsValid()) return 0;
      // The colour attachment (bit 8); the depth attachments come first in the list.
      for (const render::RenderTargetAttachmentInfo& attachment : target.attachmentInfos)
        if (attachment.attachmentBit == 8) return studio->mBackend->RequestTextureReadbackByHandle(attachment.texture);
      return 0;
    },
    this, mServer.get(), mClient.get(), flip);
}

// True only on calls that reach the capture. With 20 warm-up frames, twenty calls count down and
// the next one captures; the counter then stays at 0, so further calls keep polling the readback
// until the request ends.
bool Studio::ThumbnailFrameCountdown()
{
  Context& context = GetContext();
  ObjectThumbnailRequest& request = context.mObjectThumbnail;
  if (!request.active) return false;
  // Other readbacks in flight hold the capture back (20 s at most); the thumbnail's own
  // pending readback does not, or it would wait for itself.
  if (request.readbackId == 0 && IsReadbackWaitActive(request.readbackWaitStart))
    request.warmupFrames = std::max(request.warmupFrames, 3);
  // While other readbacks hold the capture back, the counter is lifted to 3 and lowered to 2 each
  // time. Once they are done, two more frames pass before the capture.
  if (request.warmupFrames >= 1) {
    --request.warmupFrames;
    return false;
  }
  CaptureObjectThumbnailNow();
  return true;
}

bool SaveObjectThumbnailRT(const ObjectThumbnailRequest& request, const render::ReadbackResult& readback)
{
  // The size is computed in size_t so that large targets do not overflow 32 bits. A buffer shorter
  // than its stated size is refused, since the image reads all of it.
  if (readback.state != 2 || readback.width == 0 || readback.height == 0 ||
      readback.data.size() < size_t{readback.width} * readback.height * 4) {
    KE_LOG_ERROR("Object thumbnail: render target readback failed");
    return false;
  }
  const Image image(Vec2ui(readback.width, readback.height), readback.data.data(),
                    static_cast<uint32_t>(size_t{readback.width} * readback.height * 4), PixelFormat::RGBA8888);
  std::vector<uint8_t> bytes;
  // The image has the size of the render target but is encoded at the requested size, which is
  // where the larger rendering is scaled down.
  const bool encoded = request.jpg ? image.SaveAsJPG(request.width, request.height, bytes, 92)
                                   : image.SaveAsPNG(request.width, request.height, bytes);
  if (!encoded || bytes.empty()) {
    KE_LOG_ERROR("Object thumbnail: image encoding failed");
    return false;
  }
  // Has to happen before writing: without the mark the next thumbnail of that name would be
  // refused.
  MarkThumbnailBytes(bytes, request.jpg);
  // Checked just before the write and not at request time, because the folder may have changed
  // during the warm-up.
  const std::string path = CheckedThumbnailTarget(request);
  if (path.empty()) return false;
  AssetPtr written;
  if (!Assets::Get().WriteAssetFile(
        path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), &written)) {
    KE_LOG_ERROR("Object thumbnail: failed to write '{}' ({} bytes)", path, bytes.size());
    return false;
  }
  KE_LOG_INFO("Object thumbnail saved: {} ({}x{}, rendered {}x{})", path, request.width, request.height,
              readback.width, readback.height);
  // The file exists at this point, so a missing asset entry, like a failed texture below, is
  // logged but still counts as saved.
  if (!written) {
    KE_LOG_WARN("Object thumbnail: '{}' written but not registered as an asset (outside all asset sources?)", path);
    return true;
  }
  if (AssetPtr texture = Assets::Get().CreateTextureForImage(written))
    KE_LOG_INFO("Object thumbnail: texture asset ready: {}", texture->mFilePath);
  else
    KE_LOG_ERROR("Object thumbnail: failed to create the Texture asset for '{}'", path);
  return true;
}

} // namespace ke::studio
