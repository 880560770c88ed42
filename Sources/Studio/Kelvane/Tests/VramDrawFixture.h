// The voxel loader's draw tests' set-up: the Null backend with a frame recording, a
// resource owner that gives every pipeline one layout (the Null backend reflects none),
// two materials over a trivial effect and a voxel object with one texture and a geometry
// buffer of per-instance gelms.
#pragma once

#include "Studio/Kelvane/VramDataLoader.h"

#include "Core/Log/KELog.h"
#include "Render/Backend/Null/Tests/NullTestBackend.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/Resources/Material.h"
#include "Render/PreRender/Resources/Tests/FixedLayoutOwner.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "Render/PreRender/Resources/Textures/Texture.h"
#include "Render/PreRender/Resources/VertexBuffer.h"
#include "Render/PreRender/Resources/VertexStream.h"

#include <memory>
#include <string>
#include <vector>

namespace ke::render::test {

// Replaces the base fixture's pre-render connection with its own Null backend, writes two shaders,
// an effect and two materials as asset files, loads them, and then fills the voxel object by hand.
// A test makes a loader over that object, feeds it through DrawAtom or directly, and reads the
// recording back with Draws. The loader submits its open batch when it is destroyed, so a test
// must end the loader's scope before it counts the final draws.
class VramDrawFixture : public ResourceAssetTest
{
protected:
  void SetUp() override
  {
    ResourceAssetTest::SetUp();
    pre().Disconnect();
    mBackend = std::make_unique<OwnedNullBackend>();
    mOwner = std::make_unique<FixedLayoutOwner>(*mBackend->GetResourceInfo(), std::initializer_list<const char*>{"gain"});
    pre().Connect(mBackend->GetResourceFactory(), mOwner.get(), mBackend->DefaultTargetAttachmentMask(), false);
    pre().InitDrawState();

    // The ids are made before the files because the files link by id: each material names the
    // effect, and the effect names both shaders.
    const Guid vs = Guid::Generate(), fs = Guid::Generate(), fx = Guid::Generate();
    const Guid ids[2] = {Guid::Generate(), Guid::Generate()};
    Write("fx.vert", "void main() { gl_Position = vec4(0.0); }\n", vs);
    Write("fx.frag", "out vec4 c;\nvoid main() { c = vec4(1.0); }\n", fs);
    Write("Fx.keEffect",
          "<kelvane type=\"Effect\"><shaderFiles><p><key>Vertex</key><val>" + Link(vs, "ShaderFile") +
              "</val></p><p><key>Fragment</key><val>" + Link(fs, "ShaderFile") + "</val></p></shaderFiles></kelvane>",
          fx, KETYPE_Effect);
    for (int i = 0; i < 2; ++i)
      Write("M" + std::to_string(i) + ".keMaterial",
            "<kelvane type=\"Material\"><effect>" + Link(fx, "Effect") +
                "</effect><uniforms><p><key>gain</key><val type=\"float\">2</val></p></uniforms></kelvane>",
            ids[i], KETYPE_Material);
    ASSERT_NE(Scan(), nullptr);
    base = GetMaterialAsset(ids[0]);
    aux = GetMaterialAsset(ids[1]);
    ASSERT_TRUE(base && aux && base != aux);
    ASSERT_TRUE(base->GetEffect()->GetShaderAsset(ShaderType::Vertex).IsValid());
    ASSERT_TRUE(base->GetEffect()->GetShaderAsset(ShaderType::Fragment).IsValid());
    mBackend->ServiceResources();

    object.material = base;
    object.auxMaterial = aux;
    object.textures.push_back(std::make_unique<Texture>());
    object.geometryBuffer = std::make_unique<VertexBuffer>("ke_vpuzzle");
    const std::vector<VertexStreamLayoutEntry> gelm{
        {uint32_t(GfxVertexComponent::Position0), uint32_t(GfxVertexComponentFormat::UInt32Vec2), 0, 0}};
    // A gelm here is one pair of 32-bit words, so the stride is 8 bytes and the stream takes 4096
    // x 8 = 32768 bytes. The expected 0 is the index of the buffer's first stream.
    ASSERT_EQ(object.geometryBuffer->AddDataStream(kGelms * 8, 8, 0, false, true, gelm, "gelms"), 0u);
  }
  void TearDown() override
  {
    // The registry keeps values: the defaults go back.
    KELog::SetValue("DevRend/AtomBatching", 1.0f);
    KELog::SetValue("DevRend/AtomBatchRanges", 256.0f);
    // The object's and the fixture's own material references are dropped before the base tear-down
    // runs.
    object.material.reset();
    object.auxMaterial.reset();
    object.currentMaterial.reset();
    base.reset();
    aux.reset();
    ResourceAssetTest::TearDown();
    SetDrawCaptureService(nullptr);
  }

  static PreRender& pre() { return PreRender::Get(); }
  // Copies the draws in recorded order; tableIndex leads from an operation to its draw's entry.
  // The recording adds up over a test, so a test with several rounds must subtract the count it
  // started from.
  std::vector<RecordedDraw> Draws() const
  {
    const FrameRecording& f = pre().GetRecorder().GetFrameState().mRecording;
    std::vector<RecordedDraw> out;
    for (const RecordedOperation& op : f.mOperations)
      if (op.kind == RecordedOperationKind::Draw) out.push_back(f.mDraws[op.tableIndex]);
    return out;
  }
  // One R-atom with `chunks` gchunks of 10 gelms each, from gelm `first` on.
  static void DrawAtom(studio::VPuzzleObject::VRAMDataLoader& l, int32_t chunks, int32_t first, uint8_t drawFlag = 0)
  {
    const int32_t pos[3] = {0, 0, 0};
    // A failed ASSERT returns from this helper only; the calling test runs on with fewer ranges
    // staged.
    ASSERT_EQ(l.BeginRADraw(0, 0), 0);
    ASSERT_EQ(l.DrawRA(pos, 3, nullptr, nullptr, nullptr, drawFlag), 0);
    for (int32_t c = 0; c < chunks; ++c) ASSERT_EQ(l.AddGChunkDraw(first + c * 10, 10), 0);
  }

  static constexpr uint32_t kGelms = 4096;
  studio::VPuzzleObject object;
  std::shared_ptr<Material> base, aux;

private:
  std::unique_ptr<OwnedNullBackend> mBackend;
  std::unique_ptr<FixedLayoutOwner> mOwner;
};

} // namespace ke::render::test
