/*
 * Stores material values as tagged byte blocks, reads and writes a material's description, and
 * answers lookups by name for the constant queries. A lookup tries overrides, then properties,
 * then the defaults of the linked effect, which is loaded and initialised on demand; the
 * description's uniforms stay a separate set with their own readers. The tag decides which fields
 * of a value count, so writers must set the tag and its fields together. Pointers handed out by
 * the lookups point into the material's maps or the effect's defaults and last only as long as
 * those entries.
 */
#include "Render/PreRender/Resources/Material.h"

#include "Core/Asset/Asset.h"
#include "Core/Asset/Assets.h"
#include "Core/KEType.h"
#include "Core/Log/Log.h"
#include "Core/Math/Vector.h"
#include "Core/XNode.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Scene/Effect.h"

#include <algorithm>
#include <cstring>

namespace ke::render {

// --- MaterialProperty

uint32_t MaterialProperty::ValueSize(uint8_t tag) noexcept
{
  // Tags below Mat3 come in groups of four, one to four components of 4 bytes: Int3 is tag 6, 6 %
  // 4 + 1 = 3, so 12 bytes.
  if (tag < Mat3) return 4u * (tag % 4u + 1u);
  if (tag == Mat3) return 36;
  if (tag == Mat4) return 64;
  return 0;
}

uint32_t MaterialProperty::ElementSize(uint8_t tag) noexcept
{
  // The array groups also step by four from FloatArray: tag 20 gives (20 - 14) % 4 + 1 = 3
  // components, 12 bytes per element.
  if (tag >= FloatArray && tag < TextureRef) return 4u * ((tag - FloatArray) % 4u + 1u);
  return 0;
}

MaterialProperty MaterialProperty::FromFloats(uint8_t tag, const float* values, uint32_t count)
{
  MaterialProperty p;
  p.tag = tag;
  // Copies no more than the tag can hold. With fewer floats than the tag needs, the remaining
  // bytes stay zero; an array or texture tag has size 0 and copies nothing.
  const uint32_t size = std::min<uint32_t>(ValueSize(tag), count * uint32_t(sizeof(float)));
  if (values && size) std::memcpy(p.bytes.data(), values, size);
  return p;
}

MaterialProperty MaterialProperty::FromArray(uint8_t tag, const void* data, uint32_t elementCount)
{
  MaterialProperty p;
  p.tag = tag;
  // The count is in elements, not bytes; widening to size_t first keeps the product from wrapping
  // at 32 bits where size_t is wider. Null data or a tag that is no array leaves the elements
  // empty.
  const size_t size = size_t(ElementSize(tag)) * elementCount;
  if (data && size) {
    const auto* b = static_cast<const uint8_t*>(data);
    p.elements.assign(b, b + size);
  }
  return p;
}

void MaterialProperty::GetFloats(float* out, uint32_t count) const
{
  // Capped at the 64 stored bytes, so at most 16 floats are written and the rest of out is left as
  // it was. The tag is not checked.
  const uint32_t size = std::min<uint32_t>(count * uint32_t(sizeof(float)), uint32_t(bytes.size()));
  std::memcpy(out, bytes.data(), size);
}

// --- Material

Material::Material()
{
  effect.mType = KETYPE_Effect;
}

Material::~Material() = default;

const KETypeAllowList& Material::UniformTypes() { return KETypeAllowList::PlainValues(); }

namespace {

// The asset's shared resource of type T (version 1), loading it when the asset holds none
// or an empty holder; null for any other resource.
template <typename T>
std::shared_ptr<T>* SharedResource(Asset& asset, uint16_t type)
{
  const KEAny& held = asset.mResource;
  if (held.HasValue() && held.info->byRef == 1 && held.GetType() == type && !asset.mResource.AsRef<T>())
    asset.mResource.Clear(); // an empty holder: the asset loads afresh
  // Loading may fail or bring in another type, so the holder is checked again below before it is
  // read as T.
  if (!asset.mResource.HasValue()) asset.Load();
  const KEAny& resource = asset.mResource;
  if (!resource.HasValue() || resource.GetType() != type || resource.info->byRef != 1) return nullptr;
  // The result points into the asset's own holder, so it is valid only while the asset keeps this
  // resource. Callers that need it longer must copy the shared_ptr.
  std::shared_ptr<T>& object = asset.mResource.AsRef<T>();
  return object ? &object : nullptr;
}

// One uniform entry read from its "p" element: the name from "key" (empty without one), the
// value from "val" (empty without one). A value type outside the plain values is refused
// and left empty by the reader: a description must not make the program create a render,
// scene or application object.
void ReadUniform(XNode& entry, std::string& key, KEAny& value)
{
  key.clear();
  if (XNode* keyNode = entry.FindChild("key")) key = XNode::EnsureParsed(keyNode->value).text;
  if (XNode* valNode = entry.FindChild("val")) {
    // The direction flag belongs to the node, so it has to be set before XSer runs on it.
    valNode->loading = true;
    value.XSer(*valNode, Material::UniformTypes());
  }
}

} // namespace

// Reads or writes the effect link and the uniforms; properties and overrides are run-time state
// and are not saved. When loading, a missing child leaves the current value alone, while a
// "uniforms" child replaces the whole set, even if it is empty.
void Material::XSer(XNode& node)
{
  if (node.loading) {
    if (XNode* child = node.FindChild("effect")) {
      child->loading = true;
      effect.XSer(*child);
    }
    if (XNode* list = node.FindChild("uniforms")) {
      uniforms.clear();
      for (auto& entry : list->children) {
        entry->loading = true;
        std::string key;
        KEAny value;
        ReadUniform(*entry, key, value);
        // With duplicate keys the later entry wins, and entries without a key share the empty
        // name.
        uniforms[key] = std::move(value);
      }
    }
    return;
  }
  XNode& effectNode = node.AddChild("effect");
  effectNode.loading = false;
  effect.XSer(effectNode);
  XNode& list = node.AddChild("uniforms");
  list.loading = false;
  for (auto& [key, value] : uniforms) {
    XNode& entry = list.AddChild("p");
    entry.loading = false;
    XNode::SetString(entry.AddChild("key").value, key);
    XNode& val = entry.AddChild("val");
    val.loading = false;
    value.XSer(val);
  }
}

void Material::SetNameIfEmpty(const std::string& assetName)
{
  if (name.empty()) name = assetName;
}

// Only the links of the description are gathered: the effect and those found in uniform values.
// Textures set at run time are not reported.
void Material::CollectAssetLinks(KEAssetLinkSet& links) const
{
  links.insert(effect);
  for (const auto& [key, value] : uniforms) value.CollectAssetLinks(links);
}

// A rough figure: it leaves out the heap data behind uniform keys and values, and all properties
// and overrides.
uint64_t Material::GetMemoryFootprint() const
{
  return name.capacity() + sizeof(Material) +
         uniforms.size() * sizeof(std::unordered_map<std::string, KEAny>::value_type);
}

Effect* Material::GetEffect()
{
  if (Asset* asset = effect.Resolve().GetAsset()) {
    if (std::shared_ptr<Effect>* e = SharedResource<Effect>(*asset, Effect::kType)) {
      (*e)->InitAfterLoad();
      Effect& fx = **e;
      // The description's declared defaults become the effect's default properties.
      if (fx.mDeclaredDefaultsPending) {
        // The flag lives on the effect, which materials share, so the first one to ask converts
        // the declared defaults for all of them.
        fx.mDeclaredDefaultsPending = false;
        for (const EffectDeclaredDefault& d : fx.mDeclaredDefaults) {
          MaterialProperty value;
          if (d.kind == EffectDeclaredDefault::Int) {
            value.tag = MaterialProperty::Int;
            std::memcpy(value.bytes.data(), &d.integer, sizeof d.integer);
          } else {
            // Any kind other than Int and Float4 is stored as a single float.
            const bool four = d.kind == EffectDeclaredDefault::Float4;
            value = MaterialProperty::FromFloats(four ? MaterialProperty::Float4 : MaterialProperty::Float, d.floats,
                                                 four ? 4 : 1);
          }
          fx.mDefaultProperties[d.name] = std::make_shared<const MaterialProperty>(std::move(value));
        }
      }
      return e->get();
    }
  }
  // Reached when the link resolves to no asset as well as when the asset does not yield an effect.
  AssetsReworkError("material has invalid effect asset link" + name);
  return nullptr;
}

// The effect is asked last, so a name found in the overrides or properties does not load it.
// Adding other entries keeps the returned pointer valid, since unordered_map does not move its
// elements; removing this entry does not.
const MaterialProperty* Material::FindProperty(const std::string& propertyName)
{
  if (auto it = overrides.find(propertyName); it != overrides.end()) return &it->second;
  if (auto it = properties.find(propertyName); it != properties.end()) return &it->second;
  Effect* e = GetEffect();
  if (!e) return nullptr;
  const auto& defaults = e->GetDefaultProperties();
  auto it = defaults.find(propertyName);
  return it != defaults.end() ? it->second.get() : nullptr;
}

// Copies the value found by FindProperty into the caller's buffer. Missing means that the name is
// unknown; Failed means that a value exists but does not fit the slot, the buffer or its own tag.
// The destination is written only when the result is Written.
ShaderConstantMaterial::PropertyResult Material::WritePropertyConstant(const std::string& name, bool textureUniform,
                                                                      uint32_t capacity, void* destination)
{
  const MaterialProperty* p = FindProperty(name);
  if (!p) return PropertyResult::Missing;
  const bool textureValue = p->tag == MaterialProperty::TextureRef || p->tag == MaterialProperty::TextureSampler;
  // A texture binding in a value uniform, or bytes in a texture slot, would be read as
  // something they are not.
  if (textureValue != textureUniform || !destination) return PropertyResult::Failed;
  if (textureValue) {
    if (capacity < sizeof(TextureBindingValue)) return PropertyResult::Failed;
    TextureBindingValue binding{};
    // Half 0 holds the texture's id and serial, half 1 the sampler's. An invalid handle is written
    // with id 0.
    auto put = [&binding](size_t half, const ResourceHandle& h) {
      binding[half * 2] = h.IsValid() ? h.GetId() : 0;
      binding[half * 2 + 1] = h.GetSerial();
    };
    if (p->tag == MaterialProperty::TextureRef) {
      if (!p->texture) return PropertyResult::Failed;
      put(0, p->texture->GetResourceHandle());
      const auto sampler = p->texture->GetSamplerHandle();
      binding[2] = sampler.first;
      binding[3] = sampler.second;
    } else {
      put(0, p->textureRef.Handle());
      put(1, p->samplerRef.Handle());
    }
    std::memcpy(destination, binding.data(), sizeof(binding));
    return PropertyResult::Written;
  }
  if (const uint32_t size = MaterialProperty::ValueSize(p->tag)) {
    // A binding is written whole or not at all.
    if (size > capacity) return PropertyResult::Failed;
    std::memcpy(destination, p->bytes.data(), size);
    return PropertyResult::Written;
  }
  const uint32_t element = MaterialProperty::ElementSize(p->tag);
  if (element == 0) return PropertyResult::Failed;
  // Arrays are cut to whole elements, unlike single values, which fail when too large. Five
  // 12-byte elements into 40 bytes: min(5, 3) * 12 = 36 bytes. An empty array writes nothing and
  // still counts as Written.
  const size_t bytes = std::min<size_t>(p->elements.size() / element, capacity / element) * element;
  if (bytes) std::memcpy(destination, p->elements.data(), bytes);
  return PropertyResult::Written;
}

const KEAny* Material::FindUniformValue(const std::string& name) const
{
  auto it = uniforms.find(name);
  return it == uniforms.end() ? nullptr : &it->second;
}

bool Material::HasProperty(const std::string& propertyName)
{
  // Overrides are not consulted, so a name set only there is not reported here.
  if (uniforms.count(propertyName) || properties.count(propertyName)) return true;
  Effect* e = GetEffect();
  return e && e->GetDefaultProperties().count(propertyName) != 0;
}

void Material::SetProperty(const std::string& propertyName, MaterialProperty value)
{
  auto it = properties.find(propertyName);
  if (it == properties.end()) {
    properties.emplace(propertyName, std::move(value));
    return;
  }
  MaterialProperty& stored = it->second;
  // Either path keeps the map entry itself, so a pointer to it from FindProperty stays valid and
  // sees the new value.
  if (stored.tag == value.tag) {
    // Same kind: overwrite in place (an array's elements are replaced).
    stored.bytes = value.bytes;
    stored.elements = std::move(value.elements);
    stored.texture = std::move(value.texture);
    stored.textureRef = std::move(value.textureRef);
    stored.samplerRef = std::move(value.samplerRef);
    return;
  }
  stored = std::move(value);
}

void Material::SetPropertyVec3(const std::string& propertyName, float x, float y, float z)
{
  const float v[3] = {x, y, z};
  SetProperty(propertyName, MaterialProperty::FromFloats(MaterialProperty::Float3, v, 3));
}

void Material::SetPropertyVec4(const std::string& propertyName, float x, float y, float z, float w)
{
  const float v[4] = {x, y, z, w};
  SetProperty(propertyName, MaterialProperty::FromFloats(MaterialProperty::Float4, v, 4));
}

namespace {

// Shared by the float setters. The in-place path copies count floats without a size check, so
// count must match the tag, as it does for the callers' 1, 2 and 4. A different tag replaces the
// whole value, which also drops any texture references it held.
void SetOverrideFloats(std::unordered_map<std::string, MaterialProperty>& map, const std::string& name, uint8_t tag,
                       const float* values, uint32_t count)
{
  auto it = map.find(name);
  if (it != map.end() && it->second.tag == tag) {
    std::memcpy(it->second.bytes.data(), values, count * sizeof(float));
    return;
  }
  map.insert_or_assign(name, MaterialProperty::FromFloats(tag, values, count));
}

} // namespace

void Material::SetOverrideFloat(const std::string& uniformName, float x)
{
  SetOverrideFloats(overrides, uniformName, MaterialProperty::Float, &x, 1);
}

void Material::SetOverrideVec2(const std::string& uniformName, float x, float y)
{
  const float v[2] = {x, y};
  SetOverrideFloats(overrides, uniformName, MaterialProperty::Float2, v, 2);
}

void Material::SetOverrideVec4(const std::string& uniformName, float x, float y, float z, float w)
{
  const float v[4] = {x, y, z, w};
  SetOverrideFloats(overrides, uniformName, MaterialProperty::Float4, v, 4);
}

void Material::SetOverrideTexture(const std::string& uniformName, const ResourceRef& textureRef,
                                  const ResourceRef& samplerRef)
{
  // Creates the entry if there is none. An existing one keeps its old bytes and elements, which
  // WritePropertyConstant ignores under the new tag.
  MaterialProperty& p = overrides[uniformName];
  p.tag = MaterialProperty::TextureSampler;
  p.textureRef = textureRef;
  p.samplerRef = samplerRef;
}

const MaterialProperty* Material::FindOverride(const std::string& uniformName) const
{
  auto it = overrides.find(uniformName);
  return it == overrides.end() ? nullptr : &it->second;
}

void Material::SetTexture(const std::string& propertyName, const ResourceRef& textureRef, const ResourceRef& samplerRef)
{
  if (auto it = properties.find(propertyName); it != properties.end()) {
    const MaterialProperty& stored = it->second;
    // Both handles must match to skip the store; a change of sampler alone still has to be
    // written.
    if (stored.tag == MaterialProperty::TextureSampler && stored.textureRef.Handle().SameResource(textureRef.Handle()) &&
        stored.samplerRef.Handle().SameResource(samplerRef.Handle()))
      return;
  }
  MaterialProperty p;
  p.tag = MaterialProperty::TextureSampler;
  p.textureRef = textureRef;
  p.samplerRef = samplerRef;
  SetProperty(propertyName, std::move(p));
}

// Reads the description's uniforms only, so a value given through SetPropertyVec3 or an override
// does not show up here.
TVector3<float> Material::GetUniformVec3(const std::string& uniformName) const
{
  auto it = uniforms.find(uniformName);
  if (it == uniforms.end()) return TVector3<float>(0.0f, 0.0f, 0.0f);
  return it->second.As<TVector3<float>>();
}

TVector4<float> Material::GetUniformVec4(const std::string& uniformName) const
{
  auto it = uniforms.find(uniformName);
  if (it == uniforms.end()) return TVector4<float>(0.0f, 0.0f, 0.0f, 0.0f);
  return it->second.As<TVector4<float>>();
}

// --- lookups by asset

std::shared_ptr<Material> GetMaterialOfAsset(Asset& asset)
{
  std::shared_ptr<Material>* m = SharedResource<Material>(asset, Material::kType);
  // Returns a copy of the shared_ptr, so the caller keeps the material alive even if the asset
  // lets go of it.
  return m ? *m : nullptr;
}

std::shared_ptr<Material> GetMaterialAsset(const Guid& id)
{
  std::shared_ptr<Asset> asset = Assets::Get().FindAssetById(id);
  // Only an unknown id is reported here; an asset that holds something other than a material gives
  // an empty result without a message from this function.
  if (!asset) {
    AssetsReworkError("GetMaterialAsset: no asset with built-in material id " + id.ToString());
    return {};
  }
  return GetMaterialOfAsset(*asset);
}

} // namespace ke::render
