// Shared helpers of the scene tests: a server-kind and a client-kind scene, and the
// texts the logger wrote.
#pragma once

#include "Core/Asset/AssetServices.h"
#include "Core/Image/ImageScript.h"
#include "Core/KEType.h"
#include "Core/Math/MathTypeRegistration.h"
#include "Render/PreRender/RenderTypeRegistration.h"
#include "Render/PreRender/Resources/ResourceTypeRegistration.h"
#include "Render/PreRender/Resources/Textures/TextureTypeRegistration.h"
#include "Render/PreRender/Scene/Effect.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/LuaState.h"
#include "Core/Tests/LogCapture.h"
#include "Scene/SceneTypeRegistration.h"
#include "Scene/Components.h"
#include "Scene/Object.h"
#include "Scene/Scene.h"
#include "Scene/Transform.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <memory>
#include <string>
#include <gtest/gtest.h>

namespace ke::scene::test {

inline void EnsureSceneTypes()
{
  static std::once_flag once;
  std::call_once(once, [] {
    // The render records too: meshes link materials, the sky pass reads sky assets.
    KETypeInstallAssetRegistrars();
    KETypeInstallMathRegistrars();
    KETypeInstallImageRegistrars();
    KETypeInstallRenderRegistrars();
    KETypeInstallEffectRegistrars();
    KETypeInstallTextureRegistrars();
    KETypeInstallResourceRegistrars();
    KETypeInstallSceneRegistrars();
    KETypeRegisterAll();
  });
}

// The ids of the type-8 (object removed) records in a client's sync buffer, in order.
inline std::vector<Guid> RemovedIds(const LuaState& lua, int64_t client)
{
  std::vector<Guid> out;
  auto it = lua.GetClientSyncRecords().find(client);
  if (it == lua.GetClientSyncRecords().end()) return out;
  XFile buffer(reinterpret_cast<const uint8_t*>(it->second.data.data()), it->second.data.size());
  buffer.readPos = LuaState::kSyncHeaderSize;
  while (buffer.Remaining() > 0) {
    const uint16_t type = buffer.ReadU16();
    if (type == 8) {
      Guid id;
      id.Load(buffer);
      out.push_back(id);
    } else if (type == 1) { // a script withdrawal: the component id only
      Guid id;
      id.Load(buffer);
    } else {
      std::string block;
      buffer.ReadBytes(block);
    }
  }
  return out;
}

// Empty documentation records for the classes the scene's records name that the current
// documentation run lacks, for tests that bind a few classes without the rest of the API.
inline void DocumentMissingNeighbours(lua_State* L)
{
  for (const char* name : {"Vec2", "Vec3", "Quat", "Asset", "AssetLink", "Script", "ScriptInstance", "Camera", "Mesh",
                           "VoxelData", "RigidBody", "PointLight", "Particles", "Material", "Shape", "PhysSimEvent", "PrimitiveTopology",
                           "ResourceUsage", "ServerScene"}) {
    const auto& list = LuaDocClass::ClassList();
    if (std::none_of(list.begin(), list.end(), [&](const LuaDocClass& c) { return c.name == name; }))
      LuaDocClass(name, true, true, false).Register(L);
  }
  // The scene's enums the documentation names (the studio registers them after the classes).
  for (uint16_t id : {uint16_t(1104), uint16_t(1105)}) LuaRegEnum(L, id);
}

inline bool HasLine(const ke::test::LogCapture& log, const std::string& text)
{
  const auto texts = log.Texts();
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

inline size_t CountLine(const ke::test::LogCapture& log, const std::string& text)
{
  const auto texts = log.Texts();
  return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
}

// A side tears its tree down before it lets its scene go; the tests' scenes do the same.
struct SceneTeardown
{
  void operator()(Scene* scene) const
  {
    scene->ForceDestroyAllObjects();
    delete scene;
  }
};
using ScenePtr = std::unique_ptr<Scene, SceneTeardown>;

inline ScenePtr MakeScene(const char* kind = "ServerScene", LuaState* lua = nullptr)
{
  return ScenePtr(new Scene(kind, lua, nullptr, std::string(kind) == "ServerScene", nullptr));
}

// Runs fn on a thread with a small stack and waits for it.
inline void RunOnSmallStack(std::function<void()> fn, size_t bytes = 256 * 1024)
{
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto body = +[](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, body, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

} // namespace ke::scene::test
