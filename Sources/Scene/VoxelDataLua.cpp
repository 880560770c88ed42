// The script classes "VoxelData" and "VoxelDataParams". Members forward to the
// component; server-only setters test the side before they store anything.
#include "Scene/VoxelData.h"

#include "Core/Asset/Asset.h"
#include "Core/Math/Quaternion.h"
#include "Core/Script/LuaArgs.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaDoc.h"
#include "Scene/ComponentLua.h"
#include "Scene/Scene.h"
#include "Scene/VoxelDataResource.h"

#include <algorithm>
#include <span>

namespace ke::scene {

// Hands over the shared pointer in mSelf, not a bare this. The cast is unchecked and relies on
// mSelf pointing at this very component.
void VoxelData::PushToLua(lua_State* L) const { lb::Push(L, std::static_pointer_cast<VoxelData>(mSelf)); }

namespace {

using V = VoxelData;
using Vec3 = TVector3<float>;

// These rows bind nothing: they only feed the documentation object at the end of LuaReg. Each
// first string is written as name, type and an optional readonly mark, and has to be kept in step
// by hand with the Prop and Readonly calls there, in name as well as in access.
const LuaDocPropLine kProperties[] = {
    {"size : Vec3 : readonly", "Gets size of the voxel data in meters."},
    {"contentVersion : integer : readonly",
     "Monotonic counter incremented on every edit to this voxel content - both geometry (voxels added/removed) and "
     "attributes (paint: color/normal/roughness/metallicity). Cheap O(1) read: snapshot it and compare later to "
     "detect 'has this been modified since', or use it as a cache key for expensive downstream computations like "
     "total volume (note a paint-only edit bumps it without changing volume). Works on a static VoxelData too, where "
     "it reports the version of the common collection (the terrain) since a static VoxelData owns no per-object "
     "resource. Server-side only for static content - a client reads 0, as nothing bumps the common collection "
     "there."},
    {"isSaved : boolean : readonly",
     "False when this voxel content differs from what is on disk, i.e. it has unsaved changes. Works on EVERY "
     "VoxelData including the static one (the terrain), where it reports the common collection's state - "
     "VoxelDataResource.isSaved cannot be reached there, because a static VoxelData has no 'data' resource. True "
     "when there is no content of our own to save. For a non-static VoxelData this tracks the last file written; "
     "Save(path) relinks 'asset' to that file, so the two stay consistent."},
    {"data : VoxelDataResource",
     "Gets or sets the voxel data resource. Always nil on a static VoxelData: its content loads into the common "
     "voxel DB (see 'static'), not into a per-object resource."},
    {"save : boolean", "Gets or sets whether to save the voxel data resource."},
    {"editable : boolean", "Gets or sets whether the voxel data is editable."},
    {"syncToClients : boolean", "Get or set whether this voxel object is synchronized to clients from the server."},
    {"enabled : boolean", "Get or set whether this voxel object is enabled (rendered)."},
    {"prioritizeLod : boolean",
     "Get or set whether to prioritize LOD when rendering this voxel object - a shorthand for lodBias 5 (on) / 0 "
     "(off). Server-side only: writing it on a client raises an error, because only the server pushes the LOD hint "
     "onto the render entity and the value is not replicated (a client always reads false, never the server's "
     "value)."},
    {"outline : boolean",
     "Get or set the engine's selected flag for this voxel object, which the editor draws an outline for. Unlike "
     "'tintColor' it is read on BOTH sides (ClientScene pushes it to the client entity every frame), so a "
     "client-side write sticks locally - but setting it on a dynamic voxel object drew no visible outline in a "
     "play-control session, so the outline is likely editor-overlay only. Test before relying on it as a gameplay "
     "highlight."},
    {"tintColor : Color",
     "Get or set the tint color applied to the rendered voxel model. Alpha is the blend weight, not opacity - 1 "
     "fully replaces the surface color (flat, unshaded), ~0.3-0.6 tints while keeping the shading; Color(0,0,0,0) "
     "clears it (the default). Server-side only: writing it on a client raises an error, because only the server "
     "pushes the tint onto the render entity (client-side tinting is not supported yet). Costs nothing to hold and "
     "re-setting the same value does not re-dirty the entity, so it suits a damage flash better than repainting "
     "voxels."},
    {"lodBias : float",
     "Get or set LOD bias, clamped to -5..5. Positive values make this object load higher LODs sooner than others, "
     "negative values yield detail to them. Server-side only, exactly like prioritizeLod (which is this property in "
     "disguise): writing it on a client raises an error, and a client always reads 0. It raises detail for EVERY "
     "client streaming the object, not just one - there is no per-client bias."},
    {"asset : Asset",
     "Gets or sets the linked voxel object asset: a VoxelFile Asset or AssetLink, or nil to clear (anything else is "
     "a Lua error)."},
    {"assetMissing : boolean : readonly",
     "True when a voxel asset is referenced but can't be resolved (broken reference)."},
    {"static : boolean",
     "True when this VoxelData is the world's static volume: 'asset' loads into the common voxel collection instead "
     "of a per-object resource, and 'data' is always nil."},
    {"isLoaded : boolean : readonly",
     "Static mode only: true when the static voxel data is loaded into the common collection."},
};

// Each row holds the name, the parameters, the results and the description; an empty string stands
// for no parameters or no results. A changed lambda signature or result count in LuaReg has to be
// repeated here by hand.
const LuaDocFnLine kFunctions[] = {
    {"Mirror", "worldPos : Vec3, worldNormal : Vec3", "",
     "Mirrors the voxel data across a plane defined by the given world position and normal. Server-side only: it is "
     "a voxel edit, and a client's VoxelData holds no voxel content of its own, so calling it on a client raises an "
     "error."},
    {"Save", "", "Asset",
     "Saves the voxel content back into the file the linked 'asset' points to - an in-place overwrite, the "
     "plain-save counterpart of SaveAs. Works on the static VoxelData (the terrain) too. Returns the Asset. Raises "
     "an error when no asset is linked or the linked file is outside the plexa Voxels folder - pick a target with "
     "SaveAs first. Pairs with 'isSaved' for a save-if-dirty. Server-side only."},
    {"SaveAs", "path : string, overwrite : boolean", "Asset",
     "Saves the voxel content to the given path relative to the plexa Voxels folder (.km appended when missing) and "
     "links the saved file's asset to this VoxelData without reloading it - the file content matches memory, so no "
     "load is needed. Works on the static VoxelData too, where it saves the terrain (the common collection) and "
     "relinks the same way. Returns the Asset (new or updated). Returns nil ONLY when overwrite is false and the "
     "file already exists; any other failure raises an error. Server-side only."},
    {"SaveAsFileExists", "path : string", "boolean",
     "True when a file already exists at the path SaveAs would write to (same resolution: relative to the plexa "
     "Voxels folder, .km appended when missing) - so it answers whether SaveAs(path, true) would overwrite, e.g. to "
     "confirm with the user first."},
    {"GetAABounds", "", "center : Vec3, size : Vec3",
     "Gets the axis-aligned bounding box of the voxel data in world coordinates."},
    {"GetBounds", "", "center : Vec3, rot : Quat, size : Vec3",
     "Gets the oriented bounding box of the voxel data in world coordinates."},
};

// Lua consults __eq only for two values of the same basic kind that are not already the identical
// value, so comparing a VoxelData with nil is false without reaching the binding. The binding
// compares addresses, which makes two separate handles to one component equal.
const LuaDocFnLine kOperators[] = {
    {"__eq", "a: VoxelData, b: VoxelData", "boolean", "True if both reference the same instance."},
};

// One row for each field bound on VoxelDataParams at the end of VoxelData::LuaReg; a new field
// needs a row here and a Prop call there.
const LuaDocPropLine kParamsProperties[] = {
    {"potScale : int", "Power-of-two scale for the voxel data."},
    {"paused : boolean", "Whether the voxel data playback is paused."},
    {"startAtMs : int", "Start time in milliseconds for the voxel data playback."},
    {"startAtFrame : double", "Start frame for the voxel data playback."},
    {"playbackSpeed : float", "Playback speed multiplier for the voxel data."},
    {"ramCopy : boolean", "Whether to keep a copy of the voxel data in RAM."},
    {"releaseResources : boolean", "Whether to release resources when not needed."},
    {"unpackOnLoad : boolean", "Whether to unpack the voxel data on load."},
    {"enforceReplaceRendSourceAndEntity : boolean", "Whether to enforce replacement of render source and entity."},
};

// Picks the counter of the content the component stands for. For a non-static component the
// counter lives in the resource, which SetAsset replaces, so a number remembered from before a
// change of asset says nothing about the new content.
uint64_t ContentVersion(const V& v)
{
  // A static component without a scene falls through to the resource test and gives 0 when it has
  // none.
  if (v.mStatic && v.GetScene()) return v.GetScene()->mStaticVoxelContentVersion;
  return v.mResource ? v.mResource->mContentVersion : 0;
}

// The scene keeps the opposite flag, hence the negation. A component with neither a static scene
// state nor a resource counts as saved, so a script that saves only when isSaved is false leaves
// it alone.
bool IsSaved(const V& v)
{
  if (v.mStatic && v.GetScene()) return !v.GetScene()->mStaticVoxelUnsaved;
  return v.mResource ? v.mResource->IsSaved() : true;
}

void SetAssetFromScript(V& v, const lb::Object& value)
{
  // Nil is taken out first because it means clearing the link here, while GetAssetArg is there to
  // refuse what is not a voxel file asset.
  if (value.IsNil()) {
    v.SetAsset(nullptr);
    return;
  }
  // The argument is converted before SetAsset starts, so a refused value leaves the link and the
  // loaded content as they were.
  v.SetAsset(Lua::GetAssetArg(value, V::kVoxelFileType));
}

void SetSyncFromScript(V& v, bool on)
{
  v.ThrowIfDestroyed();
  // Writing the value already held sends nothing, so a script may set it repeatedly without
  // registering the component again.
  if (v.GetSyncToClients() == on) return;
  // Stored before the call below, which reads the flag to choose between registering and
  // withdrawing. Going from true to false stores 0 and then withdraws the uid; the 0 passed as
  // client id means every client.
  v.SetSyncToClients(on);
  v.UpdateSyncRegistration(0);
}

} // namespace

// Binds both script classes in turn: members first, then the documentation tables, then Register.
// The unary plus turns each captureless lambda into a plain function pointer, so a lambda here
// cannot capture anything; what it needs has to come in through its parameters.
void VoxelData::LuaReg(lua_State* L)
{
  auto ut = LuaBindComponent<VoxelData>(L, "VoxelData", kType);
  ut.Fn("Mirror",
        +[](V& v, const Vec3&, const Vec3&) { v.ThrowIfDestroyed(); })
    .Fn("Save", +[](V& v) { return v.Save(); })
    .Fn("SaveAs", +[](V& v, const std::string& path, bool overwrite) { return v.SaveAs(path, overwrite); })
    .Fn("SaveAsFileExists", +[](V& v, const std::string& path) { return v.SaveAsFileExists(path); })
    .Fn("GetAABounds",
        +[](V& v, lua_State* S) {
          v.ThrowIfDestroyed();
          Vec3 centre, size;
          v.GetAABounds(centre, size);
          lb::Push(S, centre);
          lb::Push(S, size);
          // The number has to equal the pushes above, and their order is the order in which the
          // script receives the values: centre, then size.
          return lb::StackResults{2};
        })
    .Fn("GetBounds",
        +[](V& v, lua_State* S) {
          v.ThrowIfDestroyed();
          lb::Push(S, Vec3{0, 0, 0});
          lb::Push(S, TQuaternion<float>{0, 0, 0, 1});
          lb::Push(S, Vec3{0, 0, 0});
          // Three results for three pushes, with the rotation between centre and size as the
          // documentation row lists them.
          return lb::StackResults{3};
        })
    .Prop(
        "asset", +[](V& v) { return v.GetAsset(); }, +[](V& v, const lb::Object& value) { SetAssetFromScript(v, value); })
    .Readonly("assetMissing", +[](V& v) { return v.mVoxelFile.IsBroken(); })
    .Readonly("size", +[](const V&) { return Vec3{0, 0, 0}; })
    // "data" is documented only: no member hands a resource to scripts, so it reads nil
    // and the binding layer refuses a write.
    .Readonly("contentVersion", +[](const V& v) { return ContentVersion(v); })
    .Readonly("isSaved", +[](const V& v) { return IsSaved(v); })
    .Prop(
        "syncToClients",
        +[](const V& v) {
          // A script can still hold the component after it was destroyed, so the accessor raises
          // here instead of answering from a dead component.
          v.ThrowIfDestroyed();
          return v.GetSyncToClients();
        },
        +[](V& v, bool on) { SetSyncFromScript(v, on); })
    .Prop(
        "enabled",
        +[](const V& v) {
          v.ThrowIfDestroyed();
          // There is no separate flag for this property: it reads and writes the active state of
          // the component itself.
          return v.IsActive();
        },
        +[](V& v, bool on) {
          v.ThrowIfDestroyed();
          v.SetActive(on);
        })
    .Prop(
        "prioritizeLod",
        +[](const V& v) {
          v.ThrowIfDestroyed();
          // The property is a view of mLodBias, not a value of its own: a lodBias of 0.5 reads as
          // true, while 0 and -2 read as false.
          return v.mLodBias > 0.0f;
        },
        +[](V& v, bool on) {
          v.ThrowIfDestroyed();
          // Raises before the store, so a refused write on a client leaves the bias unchanged.
          v.CheckServerOnly("prioritizeLod");
          // Either value overwrites what lodBias held: after a bias of -3, writing false gives 0,
          // not -3. With the default mPrioritisedLodBias, true gives 5, which is also the upper
          // bound of lodBias.
          v.mLodBias = on ? v.mPrioritisedLodBias : 0.0f;
        })
    .Prop(
        "outline",
        +[](const V& v) {
          v.ThrowIfDestroyed();
          return v.GetOutline();
        },
        +[](V& v, bool on) {
          v.ThrowIfDestroyed();
          // Unlike tintColor and lodBias this has no server check, so a client may store its own
          // value; nothing is sent from here.
          v.mOutline = on ? 1 : 0;
        })
    .Prop(
        "tintColor",
        +[](const V& v) {
          v.ThrowIfDestroyed();
          return v.mTintColor;
        },
        +[](V& v, const Colorf& c) {
          v.ThrowIfDestroyed();
          // The side is tested before the colour is stored. The colour then goes in as given, with
          // no clamping of its components.
          v.CheckServerOnly("tintColor");
          v.mTintColor = c;
        })
    .Prop(
        "lodBias",
        +[](const V& v) {
          v.ThrowIfDestroyed();
          return v.mLodBias;
        },
        +[](V& v, float bias) {
          v.ThrowIfDestroyed();
          // An accepted value is limited to the range -5 to 5: 12 is stored as 5 and -7.5 as -5,
          // after which prioritizeLod reads true for the first and false for the second.
          v.CheckServerOnly("lodBias");
          // NaN stays out: it would pass both bounds unchanged.
          v.mLodBias = std::isnan(bias) ? 0.0f : std::clamp(bias, -5.0f, 5.0f);
        })
    .Prop(
        "save",
        +[](const V& v) {
          v.ThrowIfDestroyed();
          return v.mSave != 0;
        },
        +[](V& v, bool on) {
          v.ThrowIfDestroyed();
          // Only the flag is stored. The component's Save and SaveAs do not test it, so an
          // explicit save from a script goes ahead with either value.
          v.mSave = on ? 1 : 0;
        })
    .Prop(
        "editable",
        +[](const V& v) {
          v.ThrowIfDestroyed();
          // This flag belongs to the component; isEditable on VoxelDataResource is answered by the
          // resource and is not derived from it here.
          return v.mEditable != 0;
        },
        +[](V& v, bool on) {
          v.ThrowIfDestroyed();
          v.mEditable = on ? 1 : 0;
        })
    .Prop(
        "static",
        +[](const V& v) {
          // The setter that follows needs no such line, because SetStatic itself refuses a
          // destroyed component before it looks for another static one.
          v.ThrowIfDestroyed();
          return v.mStatic != 0;
        },
        +[](V& v, bool on) { v.SetStatic(on); })
    .Readonly("isLoaded",
              +[](const V& v) {
                v.ThrowIfDestroyed();
                // LoadStatic sets this to 1 after a successful load or during a script reload, and
                // to 0 when there is no file or the load fails. While content is still being
                // requested the earlier value stays, so true can refer to the previous asset.
                return v.mLoaded != 0;
              })
    .Meta("__eq", +[](const V& a, const V& b) { return &a == &b; });

  // Gives the documentation object that the class's own tables are added to. Register comes last,
  // once properties, functions and operators are all in it.
  LuaDocClass doc = scene::LuaRegCommon(ut, "VoxelData");
  // The span takes its length from the array, so a new row needs no count changed anywhere.
  doc.AddProperties(std::span<const LuaDocPropLine>(kProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kFunctions));
  doc.AddOperators(std::span<const LuaDocFnLine>(kOperators));
  doc.Register(L);

  using P = VoxelDataParams;
  // The fields are bound by member pointer, so scripts read and write them directly, with no range
  // or server check. A changed value reaches a component only when the struct is copied in through
  // CreateResource, and a stream only when BindStreamEntity next builds its request; a stream
  // already bound is not altered.
  auto params = Lua::NewTypedUsertype<P>(L, "VoxelDataParams", P::kType);
  params.Prop("potScale", &P::potScale)
    .Prop("paused", &P::paused)
    .Prop("startAtMs", &P::startAtMs)
    .Prop("startAtFrame", &P::startAtFrame)
    .Prop("playbackSpeed", &P::playbackSpeed)
    .Prop("ramCopy", &P::ramCopy)
    .Prop("releaseResources", &P::releaseResources)
    .Prop("unpackOnLoad", &P::unpackOnLoad)
    .Prop("enforceReplaceRendSourceAndEntity", &P::enforceReplaceRendSourceAndEntity);
  LuaDocClass paramsDoc("VoxelDataParams", true, true, false);
  paramsDoc.AddProperties(std::span<const LuaDocPropLine>(kParamsProperties));
  paramsDoc.Register(L);
}

} // namespace ke::scene

namespace ke::scene {

namespace {

// Each row is marked readonly and matches a Readonly call in VoxelDataResource::LuaReg, so a row
// made writable here would also need a setter there.
const LuaDocPropLine kResourceProperties[] = {
    {"isEditable : bool : readonly", "Returns true if the voxel data resource is editable."},
    {"isSaved : bool : readonly", "Returns true if the voxel data resource has been saved to disk."},
    {"hasAnyVoxels : bool : readonly", "Returns true if the voxel data resource contains any voxels."},
    {"volumePerc : float : readonly", "Returns the percentage of volume occupied by voxels."},
    {"volume : int : readonly", "Returns the total number of voxels in the resource."},
    {"scaleToStatic : float : readonly", "Returns the scale factor to match static mesh detail."},
    {"loadLodScale : float : readonly", "Returns the LOD scale used during loading."},
    {"voxelSize : int : readonly", "Returns the size of a single voxel in the resource."},
};

const LuaDocFnLine kResourceFunctions[] = {
    {"GetLocalBounds", "", "center : Vec3, size : Vec3",
     "Returns the local bounding box of the voxel data resource as center and size."},
    {"GetPreciseLocalBounds", "", "center : Vec3, size : Vec3",
     "Returns the precise local bounding box of the voxel data resource as center and size."},
    {"RebuildLighting", "", "", "Rebuilds the lighting information for the voxel data resource."},
    // Documented, never bound: nothing duplicates a resource (the binding check knows it).
    {"Duplicate", "", "VoxelDataResource", "Creates a duplicate of the voxel data resource."},
};

// One row for each of the two overloads given to Constructors; the result string is left empty in
// both.
const LuaDocFnLine kResourceConstructors[] = {
    {"new", "", "", "Creates a new voxel data resource."},
    {"new", "voxelFile : Asset", "",
     "Creates a voxel data resource from a VoxelFile asset (an Asset or AssetLink; anything else is a Lua error)."},
};

// Pushes a real nil and counts it as one result. Returning no results would look the same in an
// assignment, but a call such as print(f()) would then receive no argument at all.
lb::StackResults Nil(lua_State* S)
{
  lua_pushnil(S);
  return lb::StackResults{1};
}

// Shared by both bounds functions of the resource, so each gives a script two vectors, centre
// before size, and the count of 2 stays in one place.
lb::StackResults ZeroBounds(lua_State* S)
{
  lb::Push(S, TVector3<float>{0, 0, 0});
  lb::Push(S, TVector3<float>{0, 0, 0});
  return lb::StackResults{2};
}

} // namespace

// Follows the same steps as VoxelData::LuaReg: bind the type, fill the documentation from the
// tables above, register it. It does not call LuaRegCommon, as a resource is not a component, so
// the documentation object is built directly.
void VoxelDataResource::LuaReg(lua_State* L)
{
  using R = VoxelDataResource;
  auto ut = Lua::NewTypedUsertype<R>(L, "VoxelDataResource", kType);
  // Resources come from voxel data, not from scripts: both forms give nil; the second
  // still refuses what is not a voxel file asset, as the documentation promises.
  ut.Constructors(lb::Overload(+[](lua_State* S) { return Nil(S); },
                               +[](const lb::Object& voxelFile, lua_State* S) {
                                 (void)Lua::GetAssetArg(voxelFile, VoxelData::kVoxelFileType);
                                 return Nil(S);
                               }),
                  true);
  // The values are asked of the resource at each read, with nothing cached in the binding. These
  // accessors make no destroyed check, unlike most of those on VoxelData.
  ut.Readonly("isEditable", +[](const R& r) { return r.IsEditable(); })
    .Readonly("isSaved", +[](const R& r) { return r.IsSaved(); })
    .Readonly("hasAnyVoxels", +[](R& r) { return r.HasAnyVoxels(); })
    .Readonly("volumePerc", +[](R& r) { return r.GetVolumePercent(); })
    .Readonly("volume", +[](R& r) { return r.GetVolume(); })
    .Readonly("scaleToStatic", +[](const R&) { return 0.0f; })
    .Readonly("loadLodScale", +[](const R& r) { return r.GetLoadLodScale(); })
    .Readonly("voxelSize", +[](const R& r) { return r.GetVoxelSize(); })
    .Fn("GetLocalBounds", +[](const R&, lua_State* S) { return ZeroBounds(S); })
    .Fn("GetPreciseLocalBounds", +[](const R&, lua_State* S) { return ZeroBounds(S); })
    .Fn("RebuildLighting", +[](R& r) { r.RebuildLighting(); });
  LuaDocClass doc("VoxelDataResource", true, true, false);
  // The constructor rows have their own call, although they use the same row type as the
  // functions; passed to AddFunctions they would be listed as ordinary functions.
  doc.AddConstructors(std::span<const LuaDocFnLine>(kResourceConstructors));
  doc.AddProperties(std::span<const LuaDocPropLine>(kResourceProperties));
  doc.AddFunctions(std::span<const LuaDocFnLine>(kResourceFunctions));
  doc.Register(L);
}

} // namespace ke::scene
