#include "PlexaVoxelWorld.h"

#include "FirstSceneSources.h"
#include "Scene/VoxelApi/IVoxelContext.h"

#include "Core/Log/Log.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace ke::studio {

namespace {

std::string LowerExtension(const std::filesystem::path& p)
{
  std::string ext = p.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return ext;
}

} // namespace

PlexaVoxelWorldResult BindPlexaVoxelWorld(IVoxelContext& world, const FilePath& voxelFolder)
{
  PlexaVoxelWorldResult result;
  const std::filesystem::path folder(voxelFolder.ToString());
  std::error_code ec;
  if (voxelFolder.IsEmpty() || !std::filesystem::is_directory(folder, ec)) {
    KE_LOG_WARN("BindPlexaVoxelWorld: no voxel folder '{}' ({})", voxelFolder.ToString(), -1);
    return result;
  }
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  const std::vector<std::string> roots = {folder.string()};

  bool volumeBound = false;
  for (const std::string& name : names) {
    const std::string ext = LowerExtension(name);
    // The halves of an old-style pair load only as a pair, through a script.
    if ((ext != ".kevv" && ext != ".km") || name == "vmanbtt.km" || name == "vlayman.km") continue;
    if (ext == ".km" && volumeBound) continue;
    std::string path;
    if (!ResolveScriptVoxelPath(name, roots, path)) {
      ++result.failures;
      continue;
    }
    if (ext == ".kevv") {
      GeometrySpec request;
      request.pathname = path;
      std::vector<GeometrySpec> specs;
      int32_t entity = -1;
      if (world.LoadKEVVFromDisk(request, specs) != 0 || specs.empty() ||
          world.BindKEVVGeometrySource(specs.back(), &entity) != 0 || entity < 0) {
        KE_LOG_ERROR("BindPlexaVoxelWorld: the stream file '{}' was not bound ({})", path, entity);
        ++result.failures;
        continue;
      }
      // The collect phase skips an entity without a box: the stream's own box is its extent.
      const EntityBoxResult box = world.GetEntitySourceAabb(uint32_t(entity));
      if (box.valid) world.SetEntityAabb(uint32_t(entity), box.box);
      KE_LOG_INFO("BindPlexaVoxelWorld: '{}' shows as entity {}", name, entity);
      ++result.streams;
    } else {
      volumeBound = true;
      KmAabbI content = KmAabbI::Empty();
      if (!world.LoadVoxelDBFromDisk(FilePath(path), 0, &content)) {
        KE_LOG_ERROR("BindPlexaVoxelWorld: the volume '{}' was not loaded ({})", path, -1);
        ++result.failures;
        continue;
      }
      // The scan skips a database entity without a box (and says so every 15 s), and a
      // client takes the entity's box as it was sent: the collection's content is its extent.
      if (world.GetTerrainEntity() >= 0 && !content.IsEmpty())
        world.SetEntityAabb(uint32_t(world.GetTerrainEntity()), content);
      KE_LOG_INFO("BindPlexaVoxelWorld: '{}' is the terrain collection", name);
      ++result.volumes;
    }
  }
  return result;
}

} // namespace ke::studio
