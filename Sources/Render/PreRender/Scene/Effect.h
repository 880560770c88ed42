// ke::render::Effect: the asset (type 900) that tells the renderer how to draw with a
// material: the ShaderFile of each stage, the depth-stencil and blend parameter assets,
// the cull mode, extra define lines, the renderer-state flags it reacts to and the
// attachments it writes. Loading expands each stage's source (ShaderFileLoader); a shader
// variant is assembled and compiled through the pre-render for each effective renderer
// state and kept until the effect reloads or its description is read again
// (EffectShaders.cpp).
//
// Also here: the process-wide shader error list the studio shows, the compile statistics,
// the command-line define entries and the graphics-options override text.
#pragma once

#include "Core/AssetLink.h"
#include "Core/File/FilePath.h"
#include "Core/KETypeHandlers.h"
#include "Render/Backend/Common/ResourceHandle.h"
#include "Render/PreRender/RenderEnums.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ke {
class Asset;
class CommandLine;
class XNode;
} // namespace ke

namespace ke::render {

struct BlendParameters;
struct DepthStencilParameters;
// A material property value; defined with the materials, which consult an effect's
// defaults for the properties they do not set.
struct MaterialProperty;

// A default value the description declares under "defaults": a float, four floats or an
// int32. The material layer turns them into the effect's default properties.
struct EffectDeclaredDefault
{
  enum Kind : uint8_t { Float, Float4, Int };
  std::string name;
  Kind kind = Float;
  float floats[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  int32_t integer = 0;
};

class Effect
{
public:
  static constexpr uint16_t kType = 900;
  using StageMap = std::map<ShaderType, ResourceHandle>;

  Effect();

  // --- description and loading
  // Reads or writes the description (both directions by node.loading). A read clears the
  // initialised flag and drops the compiled variants and the text cache: they were built
  // from the old description.
  void XSer(XNode& node);
  void SetNameIfEmpty(const std::string& assetName);
  void CollectAssetLinks(KEAssetLinkSet& links) const;
  uint64_t GetMemoryFootprint() const;

  void InitAfterLoad();
  bool LoadShader(ShaderType stage, Asset& asset, std::vector<FilePath>& files);
  void Reload();

  const BlendParameters& GetBlendParams();
  const DepthStencilParameters& GetDepthStencilParams();

  // --- assembly and compilation (EffectShaders.cpp)
  static const std::string& BuildRendererStateDefines(uint64_t flags);
  void BuildShaderSource(std::string& output, uint64_t flags, std::string_view source) const;
  bool CompileShaders(uint64_t flags);
  const ResourceHandle& GetShaderAsset(ShaderType stage);
  // GetShaderAsset of the vertex stage, then of the fragment stage, with one variant look-up.
  void GetVertexAndFragmentShaderAssets(const ResourceHandle*& vertex, const ResourceHandle*& fragment);
  bool GetVertexAndFragmentSource(std::string_view& vertex, std::string_view& fragment);
  // The pre-render's flag word reduced to the bits that select this effect's variant.
  uint64_t EffectiveFlags(uint64_t rendererFlags) const;
  // The variant last drawn with a ready pipeline for the same kind of pass as `flags` (the
  // depth, multi-view and VR bits), when it is another one than `flags`' and still
  // compiled: a draw keeps it while the new variant's pipeline is being made.
  bool GetDrawnVariantShaderAssets(uint64_t flags, const ResourceHandle*& vertex, const ResourceHandle*& fragment) const;
  void NoteVariantDrawn(uint64_t flags);

  // --- plain reads
  CullMode GetCullMode() const { return static_cast<CullMode>(mCullMode); }
  bool GetOverrideGeometryCullMode() const { return mOverrideGeometryCullMode; }
  uint64_t GetAttachmentMaskBits() const { return mAttachmentMaskBits; }
  uint64_t GetRendererFlagMask() const { return mRendererFlagMask; }
  const std::unordered_map<std::string, std::shared_ptr<const MaterialProperty>>& GetDefaultProperties() const
  {
    return mDefaultProperties;
  }
  const std::string& GetName() const { return mName; }
  uint32_t GetReloadCount() const { return mReloadCount; }
  bool IsLoaded() const { return mLoaded; }
  bool IsInitialised() const { return mInitialised; }
  const std::map<ShaderType, std::string>& GetSources() const { return mSources; }
  const std::vector<FilePath>& GetSourceFiles() const { return mSourceFiles; }
  const std::map<ShaderType, AssetLink>& GetShaderFiles() const { return mShaderFiles; }
  const std::vector<std::string>& GetDefines() const { return mDefines; }
  size_t GetCompiledVariantCount() const { return mCompiledShaders.size(); }

private:
  // The compiled variant of the current flags, compiled first when missing or made on a
  // render device that is gone; null (and said, naming the stage) when it does not compile.
  const StageMap* CurrentVariant(ShaderType stage);

public:

  std::map<ShaderType, AssetLink> mShaderFiles;
  std::vector<FilePath> mSourceFiles;
  AssetLink mDepthStencilParams; // expects type 1013
  AssetLink mBlendParams;        // expects type 1012
  uint32_t mCullMode = 0;
  bool mOverrideGeometryCullMode = false;
  std::vector<std::string> mDefines;
  std::unordered_map<std::string, std::shared_ptr<const MaterialProperty>> mDefaultProperties;
  std::vector<EffectDeclaredDefault> mDeclaredDefaults;
  bool mDeclaredDefaultsPending = false; // read since the defaults were last made
  std::vector<std::string> mRendererFlags;
  std::vector<std::string> mAttachmentMask;
  std::unordered_map<uint64_t, StageMap> mCompiledShaders;
  // Per kind of pass (the flags' depth, multi-view and VR bits): the variant last drawn.
  std::unordered_map<uint64_t, uint64_t> mDrawnVariants;
  uint64_t mRendererFlagMask = 0;
  uint64_t mAttachmentMaskBits = ~0ull;
  std::map<ShaderType, std::string> mSources;
  std::string mCachedVertexText;
  std::string mCachedFragmentText;
  uint64_t mCachedFlags = 0;
  bool mCacheValid = false;
  bool mLoaded = false;
  std::string mName;
  bool mInitialised = false;
  uint32_t mReloadCount = 0;
};

// The map and list forms of the description (one function for both directions).
void XSerShaderFileMap(XNode& node, std::map<ShaderType, AssetLink>& map, const char* name);
void XSerStringList(XNode& node, std::vector<std::string>& list, const char* name);

// --- the process-wide shader error list (at most 32 distinct entries, one mutex)
struct ShaderError
{
  std::string effect;
  std::string stage;
  std::string message;
  uint32_t count = 0;
};
inline constexpr size_t kMaxShaderErrors = 32;
void AddShaderError(const char* effect, const char* stage, const char* message);
std::vector<ShaderError> GetShaderErrors();
void ClearShaderErrors();

// --- compile statistics: shader creations made by CompileShaders and their time
struct ShaderCompileStats
{
  uint64_t count = 0;
  double seconds = 0.0;
};
ShaderCompileStats GetShaderCompileStats();

// --- command-line define entries: "effect_defines<i>" = "<pattern>;<line>;<line>..."
struct CliDefine
{
  std::string pattern;
  std::vector<std::string> lines;
};
// The process command line the define entries are read from; start-up sets it once
// (null: none). Setting it again starts the list afresh.
void SetShaderCommandLine(const CommandLine* commandLine);
const std::vector<CliDefine>& GetCliDefines();

// --- graphics-options override text (used by effects named "vpuzzle...")
// Safe form for text that comes from scripts: every non-empty line must be
// "#define NAME [value]" or "#undef NAME" with a plain identifier; anything else refuses
// the whole text (false, the old text kept).
bool SetGraphicsOptionsShaderDefines(std::string_view text);
const std::string& GetGraphicsOptionsShaderDefines();

// Replaces the stub registration of type 900 before KETypeRegisterAll runs (the parameter
// records 1012/1013 come with KETypeInstallRenderRegistrars).
void KETypeInstallEffectRegistrars();

} // namespace ke::render

namespace ke {
using render::KETypeInstallEffectRegistrars;
}
