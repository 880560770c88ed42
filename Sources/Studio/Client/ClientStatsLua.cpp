// The render statistics tables of the Client script table. Everything is read from one
// immutable snapshot whose reference the caller holds, so a script sees one frame even
// while the graphics owner publishes the next.
#include "ClientStatsLua.h"
#include "ClientStudioHooks.h"

#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/RenderTypes.h"
#include "Render/Backend/Common/StorageBases.h"
#include "Render/PreRender/PreRender.h"
#include "Render/PreRender/RenderStatsClock.h"
#include "Render/PreRender/Scene/Effect.h"

#include <lua.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ke::studio {

namespace {

using render::RenderStatsSnapshot;
using render::RenderStatsWriteEntry;

// Turns render statistics into Lua tables. The public Push functions leave one new table on top of
// the stack, and those that take a snapshot leave an empty one when it is null. Inside them a
// sub-table is built on top and then moved into its parent by lua_setfield or lua_rawseti at index
// -2, so a helper has to leave the stack exactly as deep as its caller expects. The snapshot comes
// in as a raw pointer, so the shared_ptr from CurrentRenderSnapshot has to be held meanwhile.
// PushShaderErrors works without a snapshot and reads the render layer's error list.
constexpr const char* kBufferTypeNames[] = {"unknown", "vertex", "index", "constant",
                                            "storage", "shader binding table", "auto", "other"};
// PushRenderProfile picks a name by the backend number clamped to 0..5, so the order has to match
// render::BackendType. A new backend needs a name here and a wider clamp there.
constexpr const char* kBackendNames[] = {"Unknown", "Null", "D3D", "OpenGL / ES", "Vulkan", "WebGPU"};
// The position is the operation kind: the same index reads operationCounts and operationTimings.
// Entry 0, "Draw", is also read on its own by PushSummary and PushReplayTiming.
constexpr const char* kOperationNames[] = {"Draw",       "WriteBuffer", "CopyBuffer", "WriteTexture",
                                           "GenerateMipmaps", "ClearTarget", "ClearColor", "ClearDepth",
                                           "BlitTarget", "CopyColor",   "FullscreenEffect", "UiWindow",
                                           "BeginRegion", "EndRegion",  "InsertMarker"};
// Stops the build when the render layer gains or loses a kind. It compares the number of names
// only, so a changed order has to be caught by hand.
static_assert(std::size(kOperationNames) == render::kStatsOperationKinds);

// Numbers above 7 share the last name: 3 gives "constant", 9 is cut to 7 and gives "other".
const char* BufferTypeName(uint32_t type) { return kBufferTypeNames[std::min<uint32_t>(type, 7)]; }

const char* StageLabel(uint32_t index)
{
  // The GPU timings have one slot more than there are render stages. That extra index is the
  // resource operations' slot and has no stage name to ask for.
  return index == render::kStatsRenderStages ? "Resource operations" : render::GetRenderStageName(index);
}

// The Lua C API does not check for space when a value is pushed, so it is reserved beforehand. n
// is the greatest depth needed at one time, not the number of values pushed in total, since
// lua_setfield and lua_rawseti pop again.
void Room(lua_State* L, int n)
{
  if (!lua_checkstack(L, n)) throw std::runtime_error("not enough space left on Lua stack to push valuees");
}
// The one-value pushes name what did not fit, as the binding layer's own pushes do.
void RoomFor(lua_State* L, const char* what)
{
  if (!lua_checkstack(L, 1)) throw std::runtime_error(std::string("not enough space left on Lua stack for ") + what);
}

// Counts above the largest Lua integer go as a float only when it reads back the same.
void PushCount(lua_State* L, uint64_t v)
{
  RoomFor(L, v <= static_cast<uint64_t>(INT64_MAX) ? "an integral number" : "a floating point number");
  if (v <= static_cast<uint64_t>(INT64_MAX)) {
    lua_pushinteger(L, static_cast<lua_Integer>(v));
    return;
  }
  const double d = static_cast<double>(v);
  // The range is tested first because a count near the top rounds up to 2^64, and casting that
  // back to uint64_t would be undefined. 2^63 passes as a float; 2^63 + 1 rounds to 2^63, reads
  // back differently and throws.
  if (d >= 18446744073709551616.0 || static_cast<uint64_t>(d) != v)
    throw std::runtime_error("integer value will be misrepresented in lua");
  lua_pushnumber(L, d);
}

// Stops at 0 where unsigned subtraction would wrap: 3 minus 5 would otherwise show as
// 18446744073709551614.
uint64_t Minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
// Times measured separately can add up to more than their total, so a remainder is cut at 0. A NaN
// fails the comparison and gives 0 too.
double Minus(double a, double b) { return a > b ? a - b : 0.0; }

// Expects the table on top of the stack, as the other Set helpers do. The length goes along, so
// the text needs no terminating zero.
void SetString(lua_State* L, const char* key, std::string_view text)
{
  RoomFor(L, "a string");
  lua_pushlstring(L, text.data(), text.size());
  lua_setfield(L, -2, key);
}
void SetCount(lua_State* L, const char* key, uint64_t v)
{
  PushCount(L, v);
  lua_setfield(L, -2, key);
}
void SetNumber(lua_State* L, const char* key, double v)
{
  RoomFor(L, "a floating point number");
  lua_pushnumber(L, v);
  lua_setfield(L, -2, key);
}
// Unlike the other Set helpers this one does not ask for stack space; the caller's Room has to
// cover the slot.
void SetBool(lua_State* L, const char* key, bool v)
{
  lua_pushboolean(L, v);
  lua_setfield(L, -2, key);
}

// Appends rows {name, value, unit} to the array on the top of the stack.
class ValueRows {
public:
  // The array stays on the stack when the object goes out of scope, for the caller to name with
  // lua_setfield. reserve is only a size hint; more rows than that still fit.
  ValueRows(lua_State* L, int reserve) : mL(L) { lua_createtable(L, reserve, 0); }
  void Count(const char* name, uint64_t v, const char* unit = "/ frame")
  {
    Begin(name);
    PushCount(mL, v);
    End(unit);
  }
  void Ms(const char* name, double v) { Number(name, v, "ms"); }
  void Number(const char* name, double v, const char* unit)
  {
    Begin(name);
    lua_pushnumber(mL, v);
    End(unit);
  }

private:
  // Leaves the unfinished row on top. Exactly one value has to be pushed before End, which takes
  // the top of the stack as that value.
  void Begin(const char* name)
  {
    lua_createtable(mL, 0, 3);
    lua_pushstring(mL, name);
    lua_setfield(mL, -2, "name");
  }
  void End(const char* unit)
  {
    lua_setfield(mL, -2, "value");
    lua_pushstring(mL, unit);
    lua_setfield(mL, -2, "unit");
    // Raised before use because Lua arrays start at 1. The call pops the row, so the array is on
    // top again for the next one.
    lua_rawseti(mL, -2, ++mCount);
  }
  lua_State* mL;
  lua_Integer mCount = 0;
};

void PushSummary(lua_State* L, const RenderStatsSnapshot& s, bool gl)
{
  // 53 is the number of rows below and only sizes the array.
  ValueRows r(L, 53);
  r.Count("Draw calls", s.drawCalls);
  r.Count("Vertices / indices submitted", s.vertices);
  r.Count("Instances", s.instances);
  r.Count("Frame operations executed", s.operationsExecuted);
  r.Count("Frame operations planned", s.operationsPlanned);
  r.Count("Operations not completed", Minus(s.operationsPlanned, s.operationsExecuted));
  // operationCounts[0] is the "Draw" kind: 100 executed operations with 80 draws give 20.
  r.Count("Non-draw operations outside draw runs", Minus(s.operationsExecuted, s.operationCounts[0]));
  r.Count("Draw-target runs", s.drawTargetRuns);
  r.Count("Derived passes", s.derivedPasses);
  r.Count("Clears folded into a pass load", s.foldedClears);
  r.Count("Standalone clear passes", s.standaloneClears);
  r.Count("Resource usage transitions", s.usageTransitions);
  r.Count("Attachments not stored (DontCare)", s.attachmentsNotStored);
  r.Count("Attachments invalidated (GL)", s.attachmentsInvalidated);
  r.Count("Replay attempts", s.replayAttempts);
  r.Count("Replay failures", s.replayFailures);
  r.Count("Recording: skipped draws", s.skippedDraws);
  r.Count("Recording: skipped items", s.skippedItems);
  r.Count("Skipped operations (validation)", s.skippedOperations);
  r.Count("Dropped frames", s.droppedFrames);
  r.Ms("CPU replay", s.cpuReplay);
  r.Count("Recording: resolved constant queries", s.resolvedConstantQueries);
  r.Count("Recording: named constant queries", s.namedConstantQueries);
  r.Count("Recording: constant binding plans built", s.constantBindingPlans);
  r.Count("Replay diagnostic glGetError calls", s.glGetErrorCalls);
  r.Count("Replay GL error checks skipped", s.skippedGlErrorChecks);
  r.Count("Replay GL errors", s.glErrors);
  r.Count("Replay draw error checks deferred", s.deferredDrawErrorChecks);
  r.Count("Replay native framebuffer checks", s.nativeFramebufferChecks);
  r.Count("Replay framebuffer validation cache hits", s.framebufferValidationCacheHits);
  r.Count("Strict GL validation replay attempts", s.strictValidationReplays);
  // Upload time is part of the replay time and packing part of the upload, so these rows overlap
  // and must not be added up.
  r.Ms("CPU constant upload (within replay)", s.constantUpload);
  r.Ms("CPU constant packing (within upload)", s.constantPacking);
  r.Count("Constant snapshot bytes copied", s.constantSnapshotBytes, "bytes");
  r.Count("Constant alignment padding", s.constantAlignmentPadding, "bytes");
  r.Count("Constant staging growths", s.constantStagingGrowths);
  r.Count("Owned replay payload (uploads and markers)", s.ownedReplayPayload, "bytes");
  r.Count("Owned replay draw payload", s.ownedDrawPayload, "bytes");
  r.Count("Buffer writes", s.bufferWrites);
  r.Count("Buffer upload bytes", s.bufferUploadBytes, "bytes");
  r.Count("Texture writes", s.textureWrites);
  r.Count("Texture upload bytes", s.textureUploadBytes, "bytes");
  r.Count("Pipeline switches", s.pipelineSwitches);
  r.Count("Texture bindings", s.textureBindings);
  r.Count("Sampler bindings", s.samplerBindings);
  r.Count("Uniform buffer bindings", s.uniformBufferBindings);
  r.Count("Target clears", s.targetClears);
  r.Count("Target blits", s.targetBlits);
  // Completion counts: insertions, flushes or submits, non-blocking polls, deletions,
  // pending polls.
  r.Count("Completion fence insertions", s.completionCounts[0]);
  r.Count(gl ? "Completion glFlush calls" : "Completion submits", s.completionCounts[1]);
  r.Count("Completion nonblocking fence polls", s.completionCounts[2]);
  // Index 4 is shown before index 3 to keep the pending polls next to the polls; the row order is
  // not the order of completionCounts.
  r.Count("Completion pending fence polls", s.completionCounts[4]);
  r.Count("Completion fence deletions", s.completionCounts[3]);
}

// Breaks the owner's time down in levels: owner execution into replay and completion, replay into
// its steps, draws into their parts. A level has a remainder row made with Minus, which shows time
// that no separate measurement covers. A new measurement has to be added to the matching remainder
// as well, or its time is shown twice.
void PushReplayTiming(lua_State* L, const RenderStatsSnapshot& s, bool gl)
{
  // Completion timings: insertion or queue-done request, flush, wait or event
  // processing, deletion, then retirement and recycling.
  const auto& ct = s.completionTimings;
  ValueRows r(L, 28);
  r.Ms("Owner execution total", s.ownerExecution);
  r.Ms("  Frame replay", s.cpuReplay);
  // With 5.0 ms of owner execution and 3.5 ms of replay this shows 1.5 ms.
  r.Ms("  Completion, recycling and fence polling", Minus(s.ownerExecution, s.cpuReplay));
  // The same slots carry different work per backend, so the labels differ. Outside GL, ct[1] and
  // ct[3] get no row.
  if (gl) {
    r.Ms("Completion: glFenceSync insertion", ct[0]);
    r.Ms("Completion: glFlush submission", ct[1]);
    r.Ms("Completion: glClientWaitSync polling (timeout zero)", ct[2]);
    r.Ms("Completion: glDeleteSync", ct[3]);
  } else {
    r.Ms("Completion: queue-done request (and the submit without GPU timers)", ct[0]);
    r.Ms("Completion: event processing (ProcessEvents)", ct[2]);
  }
  r.Ms("Completion: resource retirement", ct[4]);
  r.Ms("Completion: frame recycling", ct[5]);
  // All six timings are taken off on either backend, including the two that have no row outside
  // GL.
  r.Ms("Completion: bookkeeping and other",
       Minus(s.ownerExecution, s.cpuReplay + ct[0] + ct[1] + ct[2] + ct[3] + ct[4] + ct[5]));
  // Belongs to publishing the frame, so it is not taken off any of the remainders here.
  r.Ms("Publish: frame validation", s.frameValidation);
  r.Ms("Replay: execution reservation", s.replayReservation);
  r.Ms("Replay: constant upload", s.constantUpload);
  r.Ms("Replay: operation loop", s.operationLoop);
  if (!gl) r.Ms("Replay: frame submit (Dawn command translation)", s.frameSubmit);
  // frameSubmit is subtracted for GL too, although its own row is left out there.
  r.Ms("Replay: cleanup and other",
       Minus(s.cpuReplay, s.constantUpload + s.replayReservation + s.operationLoop + s.frameSubmit));
  const double drawTotal = s.operationTimings[0];
  r.Ms("Draw operation total", drawTotal);
  r.Ms("Draws: texture, sampler and constant bindings", s.drawBindings);
  r.Ms("Draws: backend preparation and draw calls", s.drawSubmission);
  // A draw total of 4.0 ms with 1.0 ms of bindings and 2.5 ms of submission leaves 0.5 ms here.
  r.Ms("Draws: diagnostics and wrapper overhead", Minus(drawTotal, s.drawBindings + s.drawSubmission));
  if (gl) {
    r.Ms("Backend draws: vertex input binding", s.vertexInputBinding);
    r.Ms("Backend draws: native draw wrappers", s.nativeDrawWrappers);
    r.Ms("Backend draws: remaining state and dispatch",
         Minus(s.drawSubmission, s.vertexInputBinding + s.nativeDrawWrappers));
  }
}

// Points into the snapshot's map, so sorting moves two pointers instead of names and entries. Good
// only as long as that map is alive and unchanged.
struct UploadRef {
  const std::string* name;
  const RenderStatsWriteEntry* entry;
};

// Rows {name, type, writes, bytes, cpuMs, nativeCpuMs, orphans}.
void PushUploadRow(lua_State* L, const std::string& name, const char* type, const RenderStatsWriteEntry& e,
                   lua_Integer index)
{
  Room(L, 3);
  lua_createtable(L, 0, 7);
  SetString(L, "name", name);
  SetString(L, "type", type);
  SetCount(L, "writes", e.writes);
  SetCount(L, "bytes", e.bytes);
  SetNumber(L, "cpuMs", e.cpuMs);
  SetNumber(L, "nativeCpuMs", e.nativeCpuMs);
  SetCount(L, "orphans", e.orphans);
  lua_rawseti(L, -2, index);
}

// Byte order takes the entries with writes, time order those with CPU time; both end with
// larger bytes first, then the name (the map is in name order and the sort is stable).
void PushUploadProfile(lua_State* L, const std::map<std::string, RenderStatsWriteEntry>& map, bool byTime)
{
  std::vector<UploadRef> refs;
  refs.reserve(map.size());
  for (const auto& [name, entry] : map)
    if (byTime ? entry.cpuMs > 0.0 : entry.writes > 0) refs.push_back({&name, &entry});
  std::stable_sort(refs.begin(), refs.end(), [byTime](const UploadRef& a, const UploadRef& b) {
    if (byTime && a.entry->cpuMs != b.entry->cpuMs) return a.entry->cpuMs > b.entry->cpuMs;
    return a.entry->bytes > b.entry->bytes;
  });
  // Entries past the cap are not dropped: the loop further down adds them into one last row, so
  // the rows still sum to the whole.
  const size_t shown = std::min(refs.size(), kUploadRowCap);
  // One more than shown, for that summary row.
  lua_createtable(L, static_cast<int>(shown + 1), 0);
  for (size_t i = 0; i < shown; ++i)
    PushUploadRow(L, *refs[i].name, BufferTypeName(refs[i].entry->bufferKind), *refs[i].entry,
                  static_cast<lua_Integer>(i + 1));
  RenderStatsWriteEntry rest;
  for (size_t i = shown; i < refs.size(); ++i) {
    const RenderStatsWriteEntry& e = *refs[i].entry;
    rest.writes += e.writes;
    rest.bytes += e.bytes;
    rest.cpuMs += e.cpuMs;
    rest.nativeCpuMs += e.nativeCpuMs;
    rest.orphans += e.orphans;
  }
  // The entries were picked for having CPU time or writes, so a left-out entry makes one of these
  // sums positive and brings the row.
  if (rest.writes > 0 || rest.cpuMs > 0.0) {
    // Static because PushUploadRow takes the name as a std::string and this one does not change
    // between calls. The type is "mixed" since the merged entries may differ in kind.
    static const std::string kOther = "Other active resources";
    PushUploadRow(L, kOther, "mixed", rest, static_cast<lua_Integer>(shown + 1));
  }
}

// Lists the passes that the snapshot kept. PushRenderProfile reports how many more there were as
// "omittedPasses".
void PushPasses(lua_State* L, const RenderStatsSnapshot& s)
{
  lua_createtable(L, static_cast<int>(s.passes.size()), 0);
  lua_Integer i = 0;
  for (const render::RenderStatsPassEntry& p : s.passes) {
    Room(L, 3);
    lua_createtable(L, 0, 7);
    SetString(L, "name", p.name);
    SetString(L, "label", render::GetRenderStageName(p.renderStage));
    SetCount(L, "target", p.target);
    SetCount(L, "width", p.width);
    SetCount(L, "height", p.height);
    SetCount(L, "packets", p.packets);
    SetCount(L, "ranges", p.ranges);
    lua_rawseti(L, -2, ++i);
  }
}

void PushExplicitPasses(lua_State* L, const RenderStatsSnapshot& s)
{
  lua_createtable(L, static_cast<int>(s.explicitPasses.size()), 0);
  lua_Integer i = 0;
  for (const render::RenderStatsExplicitPass& p : s.explicitPasses) {
    Room(L, 3);
    lua_createtable(L, 0, 8);
    SetString(L, "label", render::GetRenderStageName(p.renderStage));
    SetCount(L, "target", p.target);
    SetCount(L, "width", p.width);
    SetCount(L, "height", p.height);
    // SetCount takes unsigned values only; pushed directly, the ordinal keeps its sign. The slot
    // is covered by the Room call above.
    lua_pushinteger(L, p.ordinal);
    lua_setfield(L, -2, "ordinal");
    SetCount(L, "depth", p.depth);
    SetCount(L, "draws", p.draws);
    SetBool(L, "complete", p.complete);
    lua_rawseti(L, -2, ++i);
  }
}

template <typename T, size_t N>
uint64_t Sum(const std::array<T, N>& a)
{
  // The total has 64 bits whatever the element type, so narrower counts do not wrap while they are
  // added.
  uint64_t total = 0;
  for (T v : a) total += v;
  return total;
}

// These are amounts held at the time of the snapshot, not work done per frame, so the rows replace
// the default unit "/ frame" with "live" or "bytes". The arrays are split by kind, and Sum folds
// them into one figure.
void PushResources(lua_State* L, const RenderStatsSnapshot& s)
{
  ValueRows r(L, 13);
  r.Count("Textures", Sum(s.memory.textureCounts), "live");
  r.Count("Texture storage (estimate)", Sum(s.memory.textureBytes), "bytes");
  r.Count("Buffers", Sum(s.memory.bufferCounts), "live");
  r.Count("Buffer storage", Sum(s.memory.bufferBytes), "bytes");
  r.Count("Shaders", Sum(s.memory.shaderCounts), "live");
  r.Count("Pipelines", s.memory.pipelineCount, "live");
  r.Count("Targets", s.memory.targetCount, "live");
  r.Count("Samplers", s.memory.samplerCount, "live");
  r.Count("Readback requests", s.readback.readbackRequests, "live");
  r.Count("Readback reserved", s.readback.readbackReservedBytes, "bytes");
  r.Count("Readback staging", s.readback.readbackStagingBytes, "bytes");
  r.Count("Readback results", s.readback.readbackResultBytes, "bytes");
}

} // namespace

render::RenderStats& ProcessRenderStats() { return render::PreRender::Get().GetRenderStats(); }

// The returned reference is what keeps the snapshot in memory for the Push functions; keep it
// until the last of them has returned.
std::shared_ptr<const RenderStatsSnapshot> CurrentRenderSnapshot() { return ProcessRenderStats().GetSnapshot(); }

// Returns the bytes first and the count second, over the eight texture slots; buffers are not part
// of it. The counters are loaded one after another, so the sums need not belong to one instant
// while textures come and go.
std::pair<uint64_t, uint64_t> SumGpuResourceTotals(const render::ResourceStats* stats)
{
  if (!stats) return {0, 0};
  uint64_t bytes = 0, count = 0;
  for (size_t i = 0; i < 8; ++i) {
    bytes += stats->textureBytes[i].load();
    count += stats->textureCount[i].load();
  }
  return {bytes, count};
}

std::pair<uint64_t, uint64_t> GetGpuResourceTotals()
{
  render::BackendBase* backend = render::PreRender::Get().GetBackend();
  // A missing backend is passed on as null and so gives {0, 0}.
  return SumGpuResourceTotals(backend ? backend->ResourceStatistics() : nullptr);
}

// The count is the studio's, which its channel renderer reads.
void SetRenderChannelsCount(int64_t count)
{
  // Clamped before the cast, which would wrap: -5 becomes 0, and 4294967297 becomes 4294967295
  // instead of 1.
  GetClientStudioHooks().SetChannelRenderingCount(static_cast<uint32_t>(std::clamp<int64_t>(count, 0, UINT32_MAX)));
}
int64_t GetRenderChannelsCount() { return GetClientStudioHooks().GetChannelRenderingCount(); }

// Produces an array of two-element arrays, {label, value}, in the fixed order of the list below.
// Scripts see these labels as they stand, so renaming one changes what they read.
void PushRenderStats(lua_State* L, const RenderStatsSnapshot* snapshot)
{
  Room(L, 4);
  if (!snapshot) {
    lua_createtable(L, 0, 0);
    return;
  }
  const RenderStatsSnapshot& s = *snapshot;
  const std::pair<const char*, uint64_t> pairs[] = {
    {"draw calls", s.drawCalls},
    {"vertices", s.vertices},
    {"instances rendered", s.instances},
    {"clear render target", s.targetClears},
    {"blit render target", s.targetBlits},
    {"shader switches", s.pipelineSwitches},
    {"texture bindings", s.textureBindings},
    {"sampler bindings", s.samplerBindings},
    {"uniform buffer bindings", s.uniformBufferBindings},
    {"query shader constant", s.shaderConstantQueries},
    {"buffer writes", s.bufferWrites},
    {"buffer bytes written", s.bufferUploadBytes},
    {"texture writes", s.textureWrites},
    {"texture bytes written", s.textureUploadBytes},
  };
  lua_createtable(L, static_cast<int>(std::size(pairs)), 0);
  lua_Integer i = 0;
  for (const auto& [label, value] : pairs) {
    lua_createtable(L, 2, 0);
    lua_pushstring(L, label);
    lua_rawseti(L, -2, 1);
    PushCount(L, value);
    lua_rawseti(L, -2, 2);
    lua_rawseti(L, -2, ++i);
  }
}

// Builds one table with many named parts. After a part is pushed, lua_setfield names it and pops
// it, so the root table has to be back on top before the next one starts. nowSeconds has to come
// from the same clock as the snapshot's time, or "ageMs" means nothing.
void PushRenderProfile(lua_State* L, const RenderStatsSnapshot* snapshot, double nowSeconds)
{
  // The deepest point is four values: the root table, an array in it, a row and one field value.
  Room(L, 8);
  if (!snapshot) {
    lua_createtable(L, 0, 0);
    return;
  }
  const RenderStatsSnapshot& s = *snapshot;
  const int32_t backendType = static_cast<int32_t>(s.backendType);
  const bool gl = s.backendType == render::BackendType::GL;
  lua_createtable(L, 0, 48);
  // The service numbers every publication; that number is also the frame's.
  SetCount(L, "publication", s.frameNumber);
  // A snapshot published at 12.000 and read at 12.050 is 50 ms old; one stamped later than
  // nowSeconds shows 0 rather than a negative age.
  SetNumber(L, "ageMs", nowSeconds > s.time ? (nowSeconds - s.time) * 1000.0 : 0.0);
  // A number outside the list takes the name at the nearer end instead of reading past the array.
  std::string backend = kBackendNames[std::clamp(backendType, 0, 5)];
  if (!s.platformText.empty()) backend += " / " + s.platformText;
  SetString(L, "backend", backend);
  SetString(L, "platform", "Linux");
  SetCount(L, "frame", s.frameNumber);
  SetBool(L, "enabled", s.active);
  PushSummary(L, s, gl);
  lua_setfield(L, -2, "summary");
  SetNumber(L, "replayMs", s.cpuReplay);
  PushReplayTiming(L, s, gl);
  lua_setfield(L, -2, "replayTiming");
  SetBool(L, "replayTimingAvailable", gl || s.backendType == render::BackendType::WebGPU);
  SetNumber(L, "ownerExecuteMs", s.ownerExecution);
  {
    ValueRows r(L, 0);
    // Stages without time get no row, so a row's position says nothing about its stage; scripts
    // have to go by the name.
    for (uint32_t i = 0; i < render::kStatsRenderStages; ++i)
      if (s.stageCpuTimings[i] > 0.0) r.Ms(StageLabel(i), s.stageCpuTimings[i]);
  }
  lua_setfield(L, -2, "drawTiming");
  {
    ValueRows r(L, 0);
    // Runs one index further than the CPU loop above, to reach the resource operations' slot.
    for (uint32_t i = 0; i <= render::kStatsRenderStages; ++i)
      if (s.stageGpuTimings[i] > 0.0) r.Ms(StageLabel(i), s.stageGpuTimings[i]);
    // Left out until a frame has been timed, so a missing total differs from a total of 0.
    if (s.gpuTimedFrames > 0) r.Ms("GPU frame total", s.gpuFrameTotal);
  }
  lua_setfield(L, -2, "gpuTiming");
  // The snapshot keeps no per-entry run counts: no entry has runs to list.
  lua_createtable(L, 0, 0);
  lua_setfield(L, -2, "gpuTimingRuns");
  SetBool(L, "gpuTimingAvailable", s.gpuTimingAvailable);
  SetBool(L, "gpuTimingByFinish", s.gpuTimingByFinish);
  SetCount(L, "gpuTimedFrame", s.gpuTimedFrame);
  SetCount(L, "gpuTimedFrames", s.gpuTimedFrames);
  SetCount(L, "stagedUploadFrames", s.stagedUploadFrames);
  SetCount(L, "stagedUploadBytes", s.stagedUploadBytes);
  SetCount(L, "stagedBufferCopies", s.stagedBufferCopies);
  SetCount(L, "stagedTextureWrites", s.stagedTextureWrites);
  SetBool(L, "debugGLValidationAvailable", false);
  lua_createtable(L, render::kStatsOperationKinds, 0);
  // Kinds that did not occur are listed too, with count 0, so row n is kind n - 1.
  for (uint32_t i = 0; i < render::kStatsOperationKinds; ++i) {
    lua_createtable(L, 0, 2);
    SetString(L, "name", kOperationNames[i]);
    SetCount(L, "count", s.operationCounts[i]);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, -2, "operations");
  {
    // One row per kind, plus the loop overhead.
    ValueRows r(L, render::kStatsOperationKinds + 1);
    double sum = 0.0;
    for (uint32_t i = 0; i < render::kStatsOperationKinds; ++i) {
      r.Ms(kOperationNames[i], s.operationTimings[i]);
      sum += s.operationTimings[i];
    }
    // What the loop took beyond the timed operations: a loop of 2.0 ms with operations of 1.7 ms
    // gives 0.3 ms.
    r.Ms("Loop overhead", Minus(s.operationLoop, sum));
  }
  lua_setfield(L, -2, "operationTiming");
  PushPasses(L, s);
  lua_setfield(L, -2, "passes");
  PushExplicitPasses(L, s);
  lua_setfield(L, -2, "explicitPasses");
  SetCount(L, "explicitPassCount", s.explicitPassCount);
  // The count covers passes that the list does not hold: 70 counted with 64 listed give 6.
  SetCount(L, "omittedExplicitPasses", Minus(s.explicitPassCount, static_cast<uint64_t>(s.explicitPasses.size())));
  SetCount(L, "unscopedDraws", s.unscopedDraws);
  SetCount(L, "passEventErrors", s.passEventErrors);
  SetCount(L, "openPasses", s.openPasses);
  // Takes every draw-target run as one pass, so the runs without an entry in the list are the
  // omitted ones.
  SetCount(L, "omittedPasses", Minus(s.drawTargetRuns, static_cast<uint64_t>(s.passes.size())));
  SetCount(L, "omittedPassPackets", s.omittedPassPackets);
  SetCount(L, "omittedPassRanges", s.omittedPassRanges);
  PushResources(L, s);
  lua_setfield(L, -2, "resources");
  PushUploadProfile(L, s.bufferWritesByResource, false);
  lua_setfield(L, -2, "buffers");
  PushUploadProfile(L, s.textureWritesByResource, false);
  lua_setfield(L, -2, "textures");
  // The buffer map goes in a second time, now by CPU time. The cap can cut different entries in
  // the two orders, so this is not a mere re-sorting of "buffers".
  PushUploadProfile(L, s.bufferWritesByResource, true);
  lua_setfield(L, -2, "bufferTimings");
}

// Lists every resource in the snapshot's maps, without the row cap of PushUploadProfile and
// without leaving out entries that had no writes. The table can therefore grow with the number of
// named resources.
void PushRenderStatsWrites(lua_State* L, const RenderStatsSnapshot* snapshot)
{
  Room(L, 6);
  if (!snapshot) {
    lua_createtable(L, 0, 0);
    return;
  }
  const RenderStatsSnapshot& s = *snapshot;
  lua_createtable(L, 0, 3);
  // Every buffer type, zeros included, in name order.
  std::array<uint32_t, 8> order{};
  for (uint32_t i = 0; i < 8; ++i) order[i] = i;
  // Sorts the type numbers by their names, so one index still finds both name and counts. The
  // order becomes 6, 3, 2, 7, 5, 4, 0, 1, from "auto" to "vertex". string_view makes this a
  // comparison of text; two plain pointers would be compared by address.
  std::sort(order.begin(), order.end(),
            [](uint32_t a, uint32_t b) { return std::string_view(kBufferTypeNames[a]) < kBufferTypeNames[b]; });
  lua_createtable(L, 8, 0);
  for (uint32_t i = 0; i < 8; ++i) {
    const RenderStatsWriteEntry& e = s.bufferWritesByKind[order[i]];
    lua_createtable(L, 0, 4);
    SetString(L, "name", kBufferTypeNames[order[i]]);
    SetString(L, "type", kBufferTypeNames[order[i]]);
    SetCount(L, "writes", e.writes);
    SetCount(L, "bytes", e.bytes);
    lua_rawseti(L, -2, i + 1);
  }
  lua_setfield(L, -2, "buffersByType");
  lua_createtable(L, static_cast<int>(s.bufferWritesByResource.size()), 0);
  lua_Integer i = 0;
  for (const auto& [name, e] : s.bufferWritesByResource) {
    lua_createtable(L, 0, 4);
    SetString(L, "name", name);
    SetString(L, "type", BufferTypeName(e.bufferKind));
    SetCount(L, "writes", e.writes);
    SetCount(L, "bytes", e.bytes);
    lua_rawseti(L, -2, ++i);
  }
  lua_setfield(L, -2, "buffers");
  lua_createtable(L, static_cast<int>(s.textureWritesByResource.size()), 0);
  // The counter is shared with the buffer loop and has to start over, or the texture rows would
  // not begin at index 1.
  i = 0;
  for (const auto& [name, e] : s.textureWritesByResource) {
    lua_createtable(L, 0, 3);
    SetString(L, "name", name);
    SetCount(L, "writes", e.writes);
    SetCount(L, "bytes", e.bytes);
    lua_rawseti(L, -2, ++i);
  }
  lua_setfield(L, -2, "textures");
}

void PushShaderErrors(lua_State* L)
{
  // Held in a local vector, so the size given to Lua and the rows pushed agree even if further
  // errors are recorded meanwhile. Without errors the result is an empty table.
  const std::vector<render::ShaderError> errors = render::GetShaderErrors();
  Room(L, 4);
  lua_createtable(L, static_cast<int>(errors.size()), 0);
  lua_Integer i = 0;
  for (const render::ShaderError& e : errors) {
    lua_createtable(L, 0, 4);
    SetString(L, "effect", e.effect);
    SetString(L, "stage", e.stage);
    SetString(L, "message", e.message);
    SetCount(L, "count", e.count);
    lua_rawseti(L, -2, ++i);
  }
}

} // namespace ke::studio
