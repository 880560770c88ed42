// What the voxel world's tests share: the project core's four collection heads as its
// set-up makes them, and a fixture that builds a world on a copy of the shipped shaders and
// materials (the lines material among them) and tears it and the renderer's entities down.
#pragma once

#include "Studio/Kelvane/VoxelFirstScene.h"
#include "Core/Asset/Assets.h"
#include "Core/Text/CommandLine.h"
#include "Render/PreRender/Resources/Tests/MaterialFixture.h"
#include "game_core/KmProjCore.h"
#include "game_volume/kmVolumePlotterHead.h"
#include "kmRendScene/kmRendKEVV.h"

#include <filesystem>
#include <memory>
#include <string>

namespace ke::studio::test {

// A scene's destruction deletes the heads; each world needs them made again.
inline void EnsureHeads()
{
  KmPlotterHeadSet& heads = KmGetProjCore()->mHeads;
  while (heads.mCount < 4) {
    heads.mHeads[heads.mCount] = new _KmVPlotterHead(heads.mCount);
    ++heads.mCount;
  }
}

class VoxelWorldFixture : public render::test::ResourceAssetTest
{
protected:
  void SetUp() override
  {
    render::test::ResourceAssetTest::SetUp();
    const std::filesystem::path data = std::filesystem::path(KE_SOURCE_ROOT) / "Data";
    const std::filesystem::path copy = mRoot + "Data";
    std::filesystem::create_directories(copy / "Materials");
    std::filesystem::copy(data / "Shaders", copy / "Shaders", std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "Lines", copy / "Materials" / "Lines",
                          std::filesystem::copy_options::recursive);
    std::filesystem::copy(data / "Materials" / "Data", copy / "Materials" / "Data",
                          std::filesystem::copy_options::recursive);
    ASSERT_NE(Assets::Get().AddSource(copy.generic_string() + "/", "App Data", false, false, true, true), nullptr);
    mSetup.commonAssetsFolder = FilePath(copy.generic_string());
    EnsureHeads();
  }
  void TearDown() override
  {
    mScene.reset();
    KERendVolume::KevvRenderer().RemoveAllEntities();
    render::test::ResourceAssetTest::TearDown();
  }
  VoxelFirstScene& Make(bool client, const std::string& options = {})
  {
    mCommandLine = std::make_unique<CommandLine>(options, "/bin/test");
    mSetup.commandLine = mCommandLine.get();
    mSetup.requestExit = [this](const std::string& reason) { mExitReason = reason; };
    mScene = std::make_unique<VoxelFirstScene>(client, false, mSetup);
    return *mScene;
  }

  VoxelWorldSetup mSetup;
  std::unique_ptr<CommandLine> mCommandLine;
  std::unique_ptr<VoxelFirstScene> mScene;
  std::string mExitReason;
};

} // namespace ke::studio::test
