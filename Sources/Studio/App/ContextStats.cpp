// The collector behind the scripts' memory report: every contributor adds its named
// entries, in one fixed order.
#include "Context.h"
#include "Core/MemoryStats.h"

#include "Core/Asset/Assets.h"
#include "Core/ConfigMapBasic.h"
#include "Core/Log/KELog.h"
#include "Core/Thread/ThreadPool.h"
#include "Render/PreRender/PreRender.h"
#include "Scene/ConfigStore.h"
#include "Studio/Client/ClientSide.h"
#include "Studio/Kelvane/FirstScene.h"
#include "Studio/Server/ServerSide.h"
#include "Studio/App/Studio.h"

#include <map>

namespace ke::studio {
namespace {

// The renderer's share from its last published frame: GPU textures and buffers by kind,
// readback staging and results (bytes) and the readback requests (a counter).
void AddRendererStats(MemoryStatsRecord& record)
{
  std::map<std::string, uint64_t> bytes, counts;
  render::PreRender::Get().GetRenderStats().AddGpuMemoryStats(bytes, counts);
  for (const auto& [name, value] : bytes) record.AddMemory(name, value);
  for (const auto& [name, value] : counts) record.AddCounter(name, value);
}

} // namespace

void Context::ShowStatsPanel(MemoryStatsRecord& out)
{
  out = MemoryStatsRecord{};
  Assets::Get().AddMemoryStats(out.resourcesByType, out.totals);
  if (mClient) mClient->AddStats(out);
  AddRendererStats(out);
  if (mClient) mClient->AddSceneMemoryStats(out);
  if (mServer) mServer->AddSceneMemoryStats(out);
  // One voxel world per process: counted once whichever scene holds it.
  if (Studio* studio = Studio::GetProcessStudio())
    if (FirstScene* world = studio->GetVoxelWorld()) world->AddMemoryStats(out);

  std::map<std::string, uint64_t> logMemory, logCounts;
  KELog::CollectMemoryUsage(logMemory, logCounts);
  for (const auto& [name, bytes] : logMemory) out.AddMemory(name, bytes);
  for (const auto& [name, count] : logCounts) out.AddCounter(name, count);

  // The script Config store's temporary map, and its main map only when that is not the
  // global settings store already counted.
  const scene::ConfigMap& script = *scene::ConfigMap::GetInstance();
  out.AddMemory("Config", GlobalConfig::Get().GetMemoryFootprint() + script.GetMemoryFootprint());
  out.AddCounter("Config Values", script.mConfig->Count() + script.mTempConfig.Count());

  if (FramePool* pools = GetAppFramePool()) {
    out.AddCounter("Thread Pool Tasks (Frame)", pools->GetPool(false).GetPendingTaskCount());
    out.AddCounter("Thread Pool Tasks (Long)", pools->GetPool(true).GetPendingTaskCount());
  }
  if (mServer && mServer->IsUIStreamListening()) out.AddCounter("Net Send Queue", mServer->GetClientSendQueueTotal());
}

} // namespace ke::studio
