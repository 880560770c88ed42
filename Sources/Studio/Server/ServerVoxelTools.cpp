// The scripts' voxel developer tools: the voxel world does the work on its terrain
// collection; the server hands the calls on and follows a resized terrain with the scene.
#include "Server.h"

#include "Core/Log/Log.h"
#include "Scene/Scene.h"
#include "Studio/Kelvane/FirstScene.h"

namespace ke::studio {

namespace {

bool NoWorld(const FirstScene* world, const char* member)
{
  if (world) return false;
  KE_LOG_WARN("Server::{}: no voxel world ({})", member, "the scene has not been created");
  return true;
}

} // namespace

void Server::GenTestVoxelScene()
{
  if (!NoWorld(mWorld, "GenTestVoxelScene")) mWorld->GenTestVoxelScene();
}

void Server::GenTestVoxelScene2()
{
  if (!NoWorld(mWorld, "GenTestVoxelScene2")) mWorld->GenTestVoxelScene2();
}

void Server::GenTestVoxelScene3()
{
  if (!NoWorld(mWorld, "GenTestVoxelScene3")) mWorld->GenTestVoxelScene3();
}

void Server::MakeVoxelScene(int32_t maxZ, int32_t maxY, int32_t maxX, int32_t patternSize)
{
  if (!NoWorld(mWorld, "MakeVoxelScene")) mWorld->MakeVoxelScene(maxZ, maxY, maxX, patternSize);
}

void Server::RebuildLODsBrightnessMethod(const KmAabbI& box)
{
  if (!NoWorld(mWorld, "RebuildLODsBrightnessMethod")) mWorld->RebuildLODsBrightnessMethod(box);
}

bool Server::RebuildLODsGradientMethod(const KmAabbI& box)
{
  return !NoWorld(mWorld, "RebuildLODsGradientMethod") && mWorld->RebuildLODsGradientMethod(box);
}

bool Server::ShowAllNormalsPerVoxel(int32_t lod)
{
  return !NoWorld(mWorld, "ShowAllNormalsPerVoxel") && mWorld->ShowAllNormalsPerVoxel(lod);
}

bool Server::ShowAllNormalsPerBT(int32_t lod)
{
  return !NoWorld(mWorld, "ShowAllNormalsPerBT") && mWorld->ShowAllNormalsPerBT(lod);
}

void Server::ResizeTerrain(int32_t potDelta)
{
  KE_LOG_INFO("Server::ResizeTerrain, PoT delta: {}", potDelta);
  if (!mScene || !mWorld) {
    KE_LOG_WARN("Server::ResizeTerrain: no scene loaded");
    return;
  }
  if (!mWorld->ResizeTerrain(potDelta)) return;
  mScene->OnCommonCollectionReload();
  // The resize bound the terrain again, as another entity.
  mScene->UpdateStaticVoxelEntity();
  ++mScene->mStaticVoxelContentVersion;
}

} // namespace ke::studio
