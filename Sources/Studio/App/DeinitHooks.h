// Shut-down steps the shell runs for libraries it holds no object of (the UI's list of live
// render objects): installed at start-up, run by Studio::Deinit once the sides are gone and
// before video is released, in installation order. Frame thread only.
#pragma once

#include <algorithm>
#include <vector>

namespace ke::studio {

using DeinitHook = void (*)();

inline std::vector<DeinitHook>& GetDeinitHooks()
{
  static std::vector<DeinitHook> hooks;
  return hooks;
}
// A hook already installed is not added again.
inline void InstallDeinitHook(DeinitHook hook)
{
  auto& hooks = GetDeinitHooks();
  if (hook && std::find(hooks.begin(), hooks.end(), hook) == hooks.end()) hooks.push_back(hook);
}
inline void RunDeinitHooks()
{
  for (DeinitHook hook : GetDeinitHooks()) hook();
}

} // namespace ke::studio
