// The effect's description, its loading and reloading, its parameter records, the shader
// error list and the type registrations.
#include "Render/PreRender/Scene/Effect.h"

#include "Core/Asset/Asset.h"
#include "Core/KEType.h"
#include "Core/KETypeHandlerSets.h"
#include "Core/Script/LuaTypeHandlers.h"
#include "Core/Log/Log.h"
#include "Core/XNode.h"
#include "Render/Backend/Common/ShaderFailureReport.h"
#include "Render/PreRender/RenderNames.h"
#include "Render/PreRender/RenderParams.h"
#include "Render/PreRender/Scene/ShaderFileLoader.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <sstream>

namespace ke::render {

namespace {

// Reading: the child when present (taking the parent's direction); writing: a new child.
XNode* Child(XNode& node, const char* name)
{
  XNode* child = node.loading ? node.FindChild(name) : &node.AddChild(name);
  if (child) child->loading = node.loading;
  return child;
}

// A tree built for writing and then read back carries the writing direction in its
// nested nodes; the link's own children must read too.
void MarkLoading(XNode& node)
{
  node.loading = true;
  for (size_t i = 0; i < node.children.size(); ++i) MarkLoading(*node.children[i]);
}

void SerLink(XNode& node, const char* name, AssetLink& link)
{
  // When reading, a missing child leaves the link as it was, with the type it already had.
  XNode* child = Child(node, name);
  if (!child) return;
  if (node.loading) MarkLoading(*child);
  link.XSer(*child);
}

const XNodeStr& TextOf(XNode& node)
{
  return XNode::EnsureParsed(node.value).text;
}

// The record a parameters link names, when its asset holds one of type T.
template <typename T>
const T* LinkedRecord(AssetLink& link)
{
  Asset* asset = link.GetAsset();
  if (!asset) return nullptr;
  // The linked asset is loaded on first use, so asking for the parameters can cost a load.
  if (!asset->mResource.HasValue()) asset->Load();
  const KEAny& resource = asset->mResource;
  // The value is cast to a shared_ptr<T> below, so both the type id and the by-reference form must
  // match first; any other resource would be read as the wrong type.
  if (!resource.HasValue() || resource.GetType() != T::kType || resource.info->byRef != 1) return nullptr;
  const auto* holder = static_cast<const std::shared_ptr<T>*>(resource.ValuePtr());
  return holder && *holder ? holder->get() : nullptr;
}

// The "defaults" list: <p><key>name</key><float>v</float></p>, <float4>a b c d</float4> or
// <int>n</int>. An entry of another form is said and left out. The studio's own effect files
// carry their default material values this way, so it is read; and written again, so that
// an effect loaded and saved back keeps them instead of silently dropping them.
void XSerDeclaredDefaults(XNode& node, std::vector<EffectDeclaredDefault>& list, const std::string& effectName)
{
  if (!node.loading) {
    // An empty list writes no element at all, and reading treats a missing element as an empty
    // list, so the two directions agree.
    if (list.empty()) return;
    XNode& element = node.AddChild("defaults");
    element.loading = false;
    for (const EffectDeclaredDefault& d : list) {
      XNode& item = element.AddChild("p");
      XNode::SetString(item.AddChild("key").value, d.name);
      std::string text;
      const char* tag = "float";
      if (d.kind == EffectDeclaredDefault::Int) {
        tag = "int";
        text = std::to_string(d.integer);
      } else {
        // Float4 values are joined by single spaces: 1, 0.5, 0 and 1 become "1 0.5 0 1", which the
        // stream extraction below splits again.
        const int count = d.kind == EffectDeclaredDefault::Float4 ? 4 : 1;
        if (count == 4) tag = "float4";
        for (int i = 0; i < count; ++i) {
          if (i) text += ' ';
          std::ostringstream out;
          out << d.floats[i];
          text += out.str();
        }
      }
      XNode::SetString(item.AddChild(tag).value, text);
    }
    return;
  }
  // Cleared before the element is looked up, so a description without defaults drops those of an
  // earlier read.
  list.clear();
  XNode* element = node.FindChild("defaults");
  if (!element) return;
  for (size_t i = 0; i < element->children.size(); ++i) {
    XNode& item = *element->children[i];
    XNode* key = item.FindChild("key");
    EffectDeclaredDefault d;
    if (key) d.name = TextOf(*key);
    XNode* value = nullptr;
    // The first tag found decides the kind, in the order float, float4, int, when an entry carries
    // more than one.
    if ((value = item.FindChild("float"))) d.kind = EffectDeclaredDefault::Float;
    else if ((value = item.FindChild("float4"))) d.kind = EffectDeclaredDefault::Float4;
    else if ((value = item.FindChild("int"))) d.kind = EffectDeclaredDefault::Int;
    bool ok = key && value && !d.name.empty();
    if (ok) {
      std::istringstream in{std::string(TextOf(*value))};
      if (d.kind == EffectDeclaredDefault::Int) {
        long long n = 0;
        // Read into a wider type so that a value outside int32 is seen and refused: 3000000000
        // fails the upper bound instead of wrapping to a negative number.
        ok = bool(in >> n) && n >= INT32_MIN && n <= INT32_MAX;
        d.integer = static_cast<int32_t>(n);
      } else {
        const int count = d.kind == EffectDeclaredDefault::Float4 ? 4 : 1;
        // Stops at the first component that is missing or not finite, so a float4 of "1 2 3" fails
        // on its fourth read and the entry is left out.
        for (int c = 0; c < count && ok; ++c) ok = bool(in >> d.floats[c]) && std::isfinite(d.floats[c]);
      }
    }
    if (!ok) {
      KE_LOG_ERROR("Effect::XSer: effect '{}' has an unreadable default '{}'", effectName, d.name);
      continue;
    }
    list.push_back(std::move(d));
  }
}

// Guards the error list below; each function that touches the list takes it.
std::mutex gShaderErrorMutex;
std::vector<ShaderError> gShaderErrors;

} // namespace

// The links get their expected record types up front, before any description has been read into
// them.
Effect::Effect()
{
  mDepthStencilParams.mType = DepthStencilParameters::kType;
  mBlendParams.mType = BlendParameters::kType;
}

// --- description

void XSerShaderFileMap(XNode& node, std::map<ShaderType, AssetLink>& map, const char* name)
{
  XNode* element = Child(node, name);
  if (!element) return;
  if (!node.loading) {
    // The map is ordered by stage, so the items come out in the same order whatever order they
    // were added in.
    for (auto& [stage, link] : map) {
      XNode& item = element->AddChild("p");
      XNode::SetString(item.AddChild("key").value, ShaderTypeName(static_cast<int32_t>(stage)));
      XNode& val = item.AddChild("val");
      val.loading = false;
      link.XSer(val);
    }
    return;
  }
  map.clear();
  for (size_t i = 0; i < element->children.size(); ++i) {
    XNode& item = *element->children[i];
    item.loading = true;
    // An item without a key stays Unknown; it is still stored, and LoadShader later refuses that
    // stage with an error.
    ShaderType stage = ShaderType::Unknown;
    if (XNode* key = item.FindChild("key")) XNode::StringToEnum(stage, TextOf(*key).c_str());
    AssetLink link;
    link.mType = ShaderFile::kType;
    if (XNode* val = item.FindChild("val")) {
      MarkLoading(*val);
      link.XSer(*val);
    }
    // Two items with the same stage do not add up: the later one replaces the earlier.
    map[stage] = std::move(link);
  }
}

void XSerStringList(XNode& node, std::vector<std::string>& list, const char* name)
{
  if (!node.loading) {
    XNode& element = node.AddChild(name);
    for (const std::string& line : list) XNode::SetString(element.AddArrayItem().value, line);
    return;
  }
  // As with the defaults, a missing element reads as an empty list and not as "keep the old
  // lines".
  list.clear();
  XNode* element = node.FindChild(name);
  if (!element) return;
  list.reserve(element->children.size());
  for (size_t i = 0; i < element->children.size(); ++i) list.push_back(TextOf(*element->children[i]));
}

// One function serves both directions, so the order of the calls is also the order in which the
// elements are written. The single-valued fields keep their present value when their element is
// missing, while the string lists and the declared defaults are emptied. `mName` is passed on only
// for the error text.
void Effect::XSer(XNode& node)
{
  XSerShaderFileMap(node, mShaderFiles, "shaderFiles");
  SerLink(node, "depthStencilParams", mDepthStencilParams);
  SerLink(node, "blendParams", mBlendParams);
  if (XNode* cull = Child(node, "cullMode")) {
    if (node.loading) {
      // The conversion starts from the present mode.
      CullMode mode = static_cast<CullMode>(mCullMode);
      XNode::StringToEnum(mode, TextOf(*cull).c_str());
      mCullMode = static_cast<uint32_t>(mode);
    } else {
      XNode::SetString(cull->value, XNode::EnumToStringKEType(KETypeIdOf<CullMode>(), mCullMode));
    }
  }
  if (XNode* over = Child(node, "overrideGeometryCullMode")) {
    if (node.loading) mOverrideGeometryCullMode = XNode::GetBool(over->value);
    else XNode::SetBool(over->value, mOverrideGeometryCullMode);
  }
  XSerStringList(node, mDefines, "defines");
  XSerStringList(node, mRendererFlags, "rendererFlags");
  XSerStringList(node, mAttachmentMask, "attachmentMask");
  XSerDeclaredDefaults(node, mDeclaredDefaults, mName);
  if (node.loading) {
    mDeclaredDefaultsPending = true;
    mInitialised = false;
    // Variants compiled from the old description would otherwise keep serving draws
    // until a reload; the text cache too.
    mCompiledShaders.clear();
    mCacheValid = false;
    mCachedVertexText.clear();
    mCachedFragmentText.clear();
  }
}

void Effect::SetNameIfEmpty(const std::string& assetName)
{
  // A name that is already set wins, so a later call with another asset name changes nothing.
  if (mName.empty()) mName = assetName;
}

void Effect::CollectAssetLinks(KEAssetLinkSet& links) const
{
  for (const auto& [stage, link] : mShaderFiles) links.insert(link);
  links.insert(mDepthStencilParams);
  links.insert(mBlendParams);
}

// An estimate built from fixed sizes per object and entry plus string capacities. With two shader
// files the fixed part is 480 + 2 * 44 = 568 bytes, before names, define lines and source paths
// are added. Expanded sources, cached texts and compiled variants are not counted.
uint64_t Effect::GetMemoryFootprint() const
{
  uint64_t bytes = 480;
  bytes += mDefines.capacity() * 32;
  for (const std::string& line : mDefines) bytes += line.capacity();
  bytes += mName.capacity();
  bytes += 44 * mShaderFiles.size();
  bytes += mSourceFiles.capacity() * 32;
  for (const FilePath& file : mSourceFiles) bytes += file.GetNativePath().native().capacity();
  return bytes;
}

// --- loading

void Effect::InitAfterLoad()
{
  if (mInitialised) return;
  // Set before the work, so a load that fails is not tried again on each call. Reload and a new
  // read of the description clear the flag and allow another attempt.
  mInitialised = true;
  mCacheValid = false;
  mCachedVertexText.clear();
  mCachedFragmentText.clear();
  // Stays false through each early return below; it becomes true only after every stage has been
  // expanded, so IsLoaded tells a finished load from a failed one.
  mLoaded = false;
  mSources.clear();
  mSourceFiles.clear();
  for (auto& [stage, link] : mShaderFiles) {
    Asset* asset = link.GetAsset();
    if (!asset) {
      KE_LOG_ERROR("Failed to find shader asset '{}' for effect {}", link.mId.ToString(), mName);
      return;
    }
    if (!LoadShader(stage, *asset, mSourceFiles)) {
      KE_LOG_ERROR("Failed to load shader from asset '{}'", asset->mFilePath);
      const std::string message =
          fmt::format("could not expand source of '{}' - check the log for the failing #include", asset->mFilePath);
      // The failure goes to the shader error list as well as the log, under the stage name
      // "Source", which sets it apart from the stages of compile errors.
      AddShaderError(mName.c_str(), "Source", message.c_str());
      return;
    }
  }
  // The flag names become bit masks only after all stages have loaded. A failed load leaves the
  // masks of the last good one, or their initial values: no renderer flags and all attachment
  // bits.
  mRendererFlagMask = KETypeGetFlagsFromEnumList<RendererStateFlags>(mRendererFlags);
  mAttachmentMaskBits = KETypeGetFlagsFromEnumList<RTAttachmentFlags>(mAttachmentMask);
  mLoaded = true;
}

bool Effect::LoadShader(ShaderType stage, Asset& asset, std::vector<FilePath>& files)
{
  if (stage == ShaderType::Unknown) {
    KE_LOG_ERROR("Failed to load shader, because it was not possible to guess its type.Either provide the type "
                 "explicitly or supply a file with proper extension");
    return false;
  }
  const std::string* text = ShaderFile::GetText(asset);
  if (!text) {
    KE_LOG_ERROR("Failed to load shader file content. '{}'", asset.mFilePath);
    return false;
  }
  // The look-up creates the stage's entry and the loader fills it in place, which is why the
  // failure path has to erase it: `mSources` must not keep a half-expanded text.
  std::string& source = mSources[stage];
  // The text itself comes from the asset; the normalised path tells the loader which file that
  // text belongs to.
  FilePath path(asset.mFilePath);
  path.Normalize();
  if (!ShaderFileLoader::Get().LoadFile(path, text, source, files)) {
    KE_LOG_ERROR("Failed to load shader from asset '{}'", asset.mFilePath);
    mSources.erase(stage);
    return false;
  }
  return true;
}

void Effect::Reload()
{
  mCompiledShaders.clear();
  // Lets go of the asset each link holds but keeps its id, so InitAfterLoad asks the link for the
  // asset again.
  for (auto& [stage, link] : mShaderFiles) link.mAsset.reset();
  // Without this InitAfterLoad would return at once and the old sources would stay.
  mInitialised = false;
  InitAfterLoad();
  // Counts attempts, not successes: it rises even when the load failed, so a holder of the old
  // count still learns that the variants are gone.
  ++mReloadCount;
}

// Falls back to the shared default record when the link has no asset, or when the asset holds
// another type or an empty pointer. The reference points into the asset's record, so fetch it
// again instead of storing it. The depth-stencil getter below works the same way.
const BlendParameters& Effect::GetBlendParams()
{
  const BlendParameters* record = LinkedRecord<BlendParameters>(mBlendParams);
  return record ? *record : DefaultBlendParameters();
}

const DepthStencilParameters& Effect::GetDepthStencilParams()
{
  const DepthStencilParameters* record = LinkedRecord<DepthStencilParameters>(mDepthStencilParams);
  return record ? *record : DefaultDepthStencilParameters();
}

// --- shader error list

void AddShaderError(const char* effect, const char* stage, const char* message)
{
  // Null arguments become empty strings, and the copies are made before the lock is taken to keep
  // the locked part short.
  const std::string e = effect ? effect : "";
  const std::string s = stage ? stage : "";
  const std::string m = message ? message : "";
  std::lock_guard lock(gShaderErrorMutex);
  for (ShaderError& entry : gShaderErrors)
    if (entry.effect == e && entry.stage == s && entry.message == m) {
      // A repeated failure raises the count of its entry, so an effect that fails each frame takes
      // up one place. All three texts must match.
      ++entry.count;
      return;
    }
  // Once 32 distinct entries are held a new one is dropped, while repeats of the held ones are
  // still counted above.
  if (gShaderErrors.size() < kMaxShaderErrors) gShaderErrors.push_back({e, s, m, 1});
}

namespace {
// The backends report their compile and link failures into this list.
const bool kShaderFailuresReported = (SetShaderFailureReporter(&AddShaderError), true);
} // namespace

std::vector<ShaderError> GetShaderErrors()
{
  (void)kShaderFailuresReported;
  std::lock_guard lock(gShaderErrorMutex);
  // The copy is made while the lock is held, so the caller can walk it freely while other threads
  // add errors.
  return gShaderErrors;
}

void ClearShaderErrors()
{
  std::lock_guard lock(gShaderErrorMutex);
  gShaderErrors.clear();
}

// --- registrations

namespace {

void RegisterEffect(uint16_t id)
{
  using H = types::TSharedHandlers<Effect>;
  KETypeInfo& info = H::RegisterNodeOnly(id);
  // These slots are set after the node-only registration, on the record it returned.
  info.CollectAssetLinks = &H::CollectAssetLinks;
  info.GetFootprint = &H::GetFootprint;
  info.SetAssetName = [](void* value, const std::string& assetName) {
    auto* holder = static_cast<std::shared_ptr<Effect>*>(value);
    // The value is a shared pointer that may be empty, so both the slot and what it holds are
    // checked before the name is passed on.
    if (holder && *holder) (*holder)->SetNameIfEmpty(assetName);
  };
  types::FillLuaSharedSlots<Effect>(info);
}

} // namespace

void KETypeInstallEffectRegistrars()
{
  // Only hands over the function; the type's handlers are filled in when the registrar is called
  // with the id.
  KETypeSetRegistrar(Effect::kType, &RegisterEffect);
}

} // namespace ke::render
