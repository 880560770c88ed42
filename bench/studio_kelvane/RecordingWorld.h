// The process's one recording world of the voxel object benchmarks: a Null backend, one
// material over a trivial effect and a voxel object with one texture and a 64k-gelm
// geometry buffer, connected to the pre-render; each frame begins a recording.
#pragma once

#include "Studio/Kelvane/VramDataLoader.h"

#include "Core/Asset/AssetServices.h"
#include "Core/Asset/AssetSource.h"
#include "Core/Asset/Assets.h"
#include "Core/File/FilePath.h"
#include "Core/File/FileStream.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Log/KELog.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/Backend/Common/Tests/RecordingFakes.h"
#include "Render/Backend/Null/Tests/NullTestBackend.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Tests/FixedLayoutOwner.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Scene/Effect.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>


namespace kelvanebench {

using namespace ke;
using namespace ke::render;
using ke::studio::VPuzzleObject;

// The type registry of every benchmark world in this binary, filled once: a second fill
// aborts ("KEType already registered"), so the GL and recording worlds share it.
inline void InstallBenchTypes()
{
  // The lambda runs on the first call only, and because the function is inline with external
  // linkage, every source file that includes this header shares the one flag.
  static const bool done = [] {
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeRegisterAll();
    return true;
  }();
  (void)done;
}

// Neither argument is escaped, so the type name must hold no XML special characters.
inline std::string Link(const Guid& id, const char* type) { return "<id>" + id.ToString() + "</id><type>" + type + "</type>"; }

// Writes the content, then a sidecar of the same name plus ".qva" that ties the file to its id and
// type. The paths are joined by plain concatenation, so dir must end with a slash. If the content
// cannot be written, no sidecar is written either.
inline bool WriteAsset(const std::string& dir, const std::string& rel, const std::string& bytes, const Guid& id,
                uint16_t type)
{
  if (!FileStream::WriteFile(FilePath(dir + rel), bytes)) return false;
  AssetSidecar sidecar;
  sidecar.mId = id;
  sidecar.mFile = rel;
  sidecar.mType = type;
  return sidecar.WriteFile(dir + rel + ".qva", false, false);
}

// The process's one recording world: a Null backend, one material over a trivial effect
// and a voxel object with one texture and a 64k-gelm geometry buffer.
struct World
{
  // Ends with a slash, as WriteAsset needs.
  std::string dir;
  std::unique_ptr<test::OwnedNullBackend> backend;
  std::unique_ptr<test::FixedLayoutOwner> owner;
  test::FakeBackend admission;
  VPuzzleObject object;
  // Number of the next frame to begin; it advances on each NewFrame, even when beginning that
  // frame fails.
  uint64_t frame = 0;
  // Stays false unless every checked setup step succeeds; benchmarks test it before they use the
  // world.
  bool ok = false;

  // A failed asset or stream step clears ok instead of leaving the constructor, so the destructor
  // still runs and undoes the setup.
  World()
  {
    InstallBenchTypes();
    // The process id keeps benchmark processes that run at the same time out of each other's
    // folder.
    const auto base = std::filesystem::temp_directory_path() / ("ke_vramdraw_bench_" + std::to_string(::getpid()));
    std::filesystem::create_directories(base);
    dir = base.generic_string() + "/";
    backend = std::make_unique<test::OwnedNullBackend>();
    // The name given here matches the "gain" uniform that the material below sets to 2.
    owner = std::make_unique<test::FixedLayoutOwner>(*backend->GetResourceInfo(), std::initializer_list<const char*>{"gain"});
    PreRender& pre = PreRender::Get();
    pre.Connect(backend->GetResourceFactory(), owner.get(), backend->DefaultTargetAttachmentMask(), false);
    pre.InitDrawState();
    // The ids are made before any file is written, since the effect's text refers to both shaders
    // and the material's text to the effect.
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate(), mat = Guid::Generate();
    ok = WriteAsset(dir, "fx.vert", "void main() { gl_Position = vec4(0.0); }\n", vs, KETYPE_ShaderFile) &&
         WriteAsset(dir, "fx.frag", "out vec4 c;\nvoid main() { c = vec4(1.0); }\n", fs, KETYPE_ShaderFile) &&
         WriteAsset(dir, "Fx.keEffect",
                    "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
                        "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") +
                        "</val></p></shaderFiles></kelvane>",
                    fx, KETYPE_Effect) &&
         WriteAsset(dir, "M.keMaterial",
                    "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") +
                        "</effect><uniforms><p><key>gain</key><val type=\"float\">2</val></p></uniforms></kelvane>",
                    mat, KETYPE_Material);
    // The folder is added only once all four assets and their sidecars are on disk; an earlier
    // failure skips this call.
    ok = ok && Assets::Get().AddSource(dir, "App Data", false, false, true, true) != nullptr;
    object.material = ok ? GetMaterialAsset(mat) : nullptr;
    // Follows the links from material to effect to both shader stages, so a material whose effect
    // lacks a shader does not pass.
    ok = ok && object.material && object.material->GetEffect() &&
         object.material->GetEffect()->GetShaderAsset(ShaderType::Vertex).IsValid() &&
         object.material->GetEffect()->GetShaderAsset(ShaderType::Fragment).IsValid();
    backend->ServiceResources();
    object.textures.push_back(std::make_unique<Texture>());
    object.geometryBuffer = std::make_unique<VertexBuffer>("ke_vpuzzle");
    // One gelm is two 32-bit integers, 8 bytes, so the 65536 gelms below take 524288 bytes.
    const std::vector<VertexStreamLayoutEntry> gelm{
        {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::UInt32Vec2), 0, 0}};
    ok = ok && object.geometryBuffer->AddDataStream(65536 * 8, 8, 0, false, true, gelm, "gelms") == 0;
    ok = ok && NewFrame();
  }
  // The order matters: the material references go first, then the recorder is reset and the
  // pre-render disconnected while the backend they were given still exists. The owner, also handed
  // to Connect, is a member and so outlives this body. The asset sources are removed before their
  // folder is deleted.
  ~World()
  {
    object.material.reset();
    object.currentMaterial.reset();
    PreRender::Get().GetRecorder().Reset();
    PreRender::Get().Disconnect();
    backend.reset();
    Assets::Get().RemoveAllSources();
    // The error code overload keeps a failed delete from throwing out of the destructor, which
    // would end the process.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Drops the previous recording, so read Draws before calling this again.
  bool NewFrame()
  {
    PreRender::Get().GetRecorder().Reset();
    return test::BeginTestFrame(PreRender::Get().GetRecorder(), admission, frame++);
  }
  // Returns the draw operations recorded since the last NewFrame and overwrites ranges with the
  // sum of their range counts. For example, 256 atoms of 8 chunks give 2048 ranges; batched at 256
  // ranges a draw, that is 8 draws.
  static size_t Draws(uint64_t& ranges)
  {
    const FrameRecording& f = PreRender::Get().GetRecorder().GetFrameState().mRecording;
    size_t n = 0;
    ranges = 0;
    for (const RecordedOperation& op : f.mOperations)
      if (op.kind == RecordedOperationKind::Draw) {
        ++n;
        ranges += f.mDraws[op.tableIndex].rangeCount;
      }
    return n;
  }
};

inline World& TheWorld()
{
  // Built on the first call and destroyed at process exit. A static whose constructor calls this
  // function finishes after the world does, so it is destroyed before it and may still use the
  // world in its destructor.
  static World w;
  return w;
}

} // namespace kelvanebench
