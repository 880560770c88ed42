// ke::render::Material (type 902): the asset a draw is made with. It links an effect and
// holds two independent sets of values: the description's uniforms (any engine value,
// read back by scripts as vectors) and the typed properties that code and scripts set at
// run time, which the constant queries read first, with the effect's defaults behind them.
//
// Safe form: a description's uniforms admit only the value types a shader uniform can take
// (numbers, bool and integer vectors, float and double vectors and matrices) and asset
// links; any other type is refused with an error line and not stored.
#pragma once

#include "Core/AssetLink.h"
#include "Core/Guid.h"
#include "Core/KEAny.h"
#include "Core/KETypeHandlers.h"
#include "Render/Backend/Common/ResourceStorage.h"
#include "Render/PreRender/Scene/ShaderConstantProvider.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

template <typename T>
struct TVector3;
template <typename T>
struct TVector4;

namespace ke {
class Asset;
class XNode;
} // namespace ke

namespace ke::render {

class Effect;
class Texture;

// A typed material value. The tag is the kind's index: 0-3 float scalar and vectors, 4-7
// int32, 8-11 uint32, 12 Mat3, 13 Mat4, 14-17 float arrays, 18-21 int32 arrays, 22-25
// uint32 arrays (elements of 4, 8, 12 or 16 bytes), 26 a texture, 27 a texture and sampler.
struct MaterialProperty
{
  enum Tag : uint8_t {
    Float = 0, Float2, Float3, Float4,
    Int = 4, Int2, Int3, Int4,
    UInt = 8, UInt2, UInt3, UInt4,
    Mat3 = 12,
    Mat4 = 13,
    FloatArray = 14, // + 0..3: element sizes 4, 8, 12, 16
    IntArray = 18,
    UIntArray = 22,
    TextureRef = 26,
    TextureSampler = 27,
    TagCount = 28,
  };

  uint8_t tag = Float;
  alignas(16) std::array<uint8_t, 64> bytes{}; // scalars, vectors and matrices
  std::vector<uint8_t> elements;               // arrays: element count x element size
  std::shared_ptr<Texture> texture;            // tag 26
  ResourceRef textureRef;                      // tag 27
  ResourceRef samplerRef;                      // tag 27

  // The byte size of a scalar, vector or matrix tag; 0 for arrays and textures.
  static uint32_t ValueSize(uint8_t tag) noexcept;
  // The element size of an array tag; 0 for every other tag.
  static uint32_t ElementSize(uint8_t tag) noexcept;

  static MaterialProperty FromFloats(uint8_t tag, const float* values, uint32_t count);
  static MaterialProperty FromArray(uint8_t tag, const void* data, uint32_t elementCount);
  // The first `count` floats of a float scalar or vector value (the bytes as stored).
  void GetFloats(float* out, uint32_t count) const;
};

// The constant queries read a bound material's properties and uniforms through
// ShaderConstantMaterial.
class Material : public ShaderConstantMaterial
{
public:
  static constexpr uint16_t kType = 902;

  Material();
  ~Material() override;

  // --- description (both directions by node.loading)
  void XSer(XNode& node);
  void SetNameIfEmpty(const std::string& assetName);
  void CollectAssetLinks(KEAssetLinkSet& links) const;
  uint64_t GetMemoryFootprint() const;

  // --- effect and lookups
  // The linked effect, initialised; null (and one report per call) when the link is bad.
  Effect* GetEffect();
  // Properties, then the effect's defaults; the uniforms are not consulted.
  const MaterialProperty* FindProperty(const std::string& propertyName);
  // Uniforms, properties, then the effect's defaults.
  bool HasProperty(const std::string& propertyName);

  // --- run-time values
  void SetProperty(const std::string& propertyName, MaterialProperty value);
  void SetPropertyVec3(const std::string& propertyName, float x, float y, float z);
  void SetPropertyVec4(const std::string& propertyName, float x, float y, float z, float w);
  void SetTexture(const std::string& propertyName, const ResourceRef& textureRef, const ResourceRef& samplerRef);

  // --- overrides: values by uniform name that take precedence over the properties
  // (FindProperty answers them first); an override of the same kind is overwritten in
  // place, one of another kind replaced.
  void SetOverrideFloat(const std::string& uniformName, float x);
  void SetOverrideVec2(const std::string& uniformName, float x, float y);
  void SetOverrideVec4(const std::string& uniformName, float x, float y, float z, float w);
  void SetOverrideTexture(const std::string& uniformName, const ResourceRef& textureRef, const ResourceRef& samplerRef);
  void RemoveOverride(const std::string& uniformName) { overrides.erase(uniformName); }
  const MaterialProperty* FindOverride(const std::string& uniformName) const;

  // Uniforms read as vectors: zeros when absent; the KEAny texts thrown on another type.
  TVector3<float> GetUniformVec3(const std::string& uniformName) const;
  TVector4<float> GetUniformVec4(const std::string& uniformName) const;

  // --- constant queries
  // FindProperty's value as a uniform: scalars, vectors and matrices byte for byte, arrays
  // as whole elements, textures as a binding of their texture and sampler handles.
  PropertyResult WritePropertyConstant(const std::string& name, bool textureUniform, uint32_t capacity,
                                       void* destination) override;
  const KEAny* FindUniformValue(const std::string& name) const override;

  // The value types a description's uniforms may hold: the plain values.
  static const KETypeAllowList& UniformTypes();

  std::string name;
  AssetLink effect;
  std::unordered_map<std::string, KEAny> uniforms;
  std::unordered_map<std::string, MaterialProperty> properties;
  std::unordered_map<std::string, MaterialProperty> overrides;
};

// The material an asset holds (type 902, loaded on demand); empty for any other resource.
std::shared_ptr<Material> GetMaterialOfAsset(Asset& asset);
// A built-in material by asset id; an unknown id is reported, there is no fallback.
std::shared_ptr<Material> GetMaterialAsset(const Guid& id);

} // namespace ke::render
