// R-atom stream files ("KEVV"): opening them in the R-atom manager and binding them as
// renderer sources and entities.
#include "VoxelFirstScene.h"

#include "Core/Log/Log.h"
#include "Core/Misc/ScopeTimeGuard.h"
#include "kmRendScene/kmRendKEVV.h"
#include "kmRendScene/kmRendTimelineFile.h"
#include "kmRendScene/kmRendVolumeVideo.h"
#include "km_t/TLogStream.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>

namespace ke::studio {

namespace {

using KERendVolume::_Entity;
using KERendVolume::_Source;
using KERendVolume::_StreamRec;

// The guard keeps the address of the throttle, so callers pass a static one that outlives the
// call.
void StartGuard(ScopeTimeGuard& guard, ScopeTimeGuard::Throttle& throttle, const char* function, double maxTime,
                double interval, uint64_t frame)
{
  guard.start = ScopeTimeGuard::Now();
  guard.maxTime = maxTime;
  guard.initialReportInterval = interval;
  guard.backoffFactor = 1.0;
  guard.throttle = &throttle;
  guard.function = function;
  guard.frame = frame;
  guard.legacyLog = true;
}

// snprintf cuts the text at 63 characters, so a huge value loses its tail but does not overrun the
// buffer.
std::string Fixed(double v, int decimals)
{
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// Turns a load request into a spec BindKEVVGeometrySource can use. The copy keeps the request's
// path, transform and playback values; the encoder value -2 asks the bind step to allocate an
// out-stream record, and ownSource makes it create a source even if one of that name exists.
GeometrySpec StreamSpec(const GeometrySpec& request, int32_t streamFileId)
{
  GeometrySpec spec = request;
  spec.streamFileId = streamFileId;
  spec.outStreamEncoder = -2;
  spec.createEntity = true;
  spec.ownSource = true;
  spec.atlasObjectIndex = -1;
  spec.collectionId = -1;
  return spec;
}

} // namespace

// On success returns 0 with one spec appended to specs; on failure returns -1 and appends nothing.
// Binding is a separate step that takes the appended spec.
int32_t VoxelFirstScene::LoadKEVVFromDisk(const GeometrySpec& request, std::vector<GeometrySpec>& specs)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "LoadKEVVFromDisk", 2.0, 0.1, appFrame);
  request.DebugPrint();
  // Paths are compared as plain text, so two spellings of one file are opened twice. On a match
  // the open stream is shared, and the new request's RAM copy, unpack and scale options have no
  // effect on it.
  for (const GeometrySpec& earlier : specs)
    if (earlier.pathname == request.pathname) {
      KE_LOG_DEBUG("LoadKEVVFromDisk: File \"{}\" has already been loaded", request.pathname);
      gLog << ("LoadKEVVFromDisk: File \"" + request.pathname + "\" has already been loaded\n").c_str();
      // Appending may move the vector's storage and leave the loop's reference dangling, so the
      // function has to return right after it. The new spec is built before the append, while
      // earlier can still be read.
      specs.push_back(StreamSpec(request, earlier.streamFileId));
      return 0;
    }

  const auto started = std::chrono::steady_clock::now();
  KERendVolume::_PrecompiledRAtomManag& manager = KERendVolume::RAtomManager();
  // A negative id means no record was available; stream then stays null and file becomes -1, so
  // that case and a failed open share the error path below.
  const int32_t id = manager.AllocFileRec();
  _StreamRec* stream = id >= 0 ? manager.GetFileRec(id) : nullptr;
  const uint32_t flags = 16u | (request.makeFileRamCopy ? 256u : 0u);
  const int32_t file =
      stream ? KERendVolume::_PrecompiledRAtomManag::OpenFile(*stream, request.pathname.c_str(), flags, 0) : -1;
  if (file < 0) {
    gLog << ("Failed to open KEVV stream file \"" + request.pathname + "\"\n").c_str();
    KE_LOG_WARN("Failed to open KEVV stream file \"{}\"", request.pathname);
    // The record goes back, so failed opens do not fill the table.
    if (id >= 0) manager.ReleaseStreamRec(id);
    return -1;
  }
  // The cast keeps 8 bits, so the scale has to lie within -128 to 127.
  stream->files[file].levelOffset = int8_t(request.fileGeometryPoTScale);
  if (KERendVolume::_LoadFileHeader(*stream, request.unpackOnLoad ? 1 : 0, 0) != 0) {
    KE_LOG_ERROR("Failed to load KEVV stream file {}", request.pathname);
    // The file is open by now but its header is unusable; the record is released here too, so that
    // the slot can serve another file.
    manager.ReleaseStreamRec(id);
    return -1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  stream->files[file].PrintIOStats();
  gLog << ("KEVV stream file opened in " + Fixed(seconds, 2) + "s\n").c_str();
  KE_LOG_DEBUG("KEVV stream file opened in {}s", seconds);
  // The renderer has one timing value, so the file opened last sets it. A path that was already
  // loaded returns earlier and leaves it alone.
  KERendVolume::KevvRenderer().streamTiming = {stream->files[file].timingMode, stream->files[file].frameDurationUs};

  KERendVolume::StreamInfo info;
  KERendVolume::GetStreamInfo(*stream, info, false);
  KERendVolume::PrintStreamInfo(info);
  const auto& s = info.summary;
  KE_LOG_DEBUG("KEVV stream info:");
  KE_LOG_DEBUG("  Time range=({},{})\n  ra_msdp_range=({},{})\n  AABBDC=({},{},{})..({},{},{})\n  "
               "AABBDC[m]=({},{},{})..({},{},{})",
               s.timeFrom, s.timeTo, s.mSdpMin, s.mSdpMax, s.aabb[0], s.aabb[1], s.aabb[2], s.aabb[3], s.aabb[4],
               s.aabb[5], s.aabb[0] / 8192.0, s.aabb[1] / 8192.0, s.aabb[2] / 8192.0, s.aabb[3] / 8192.0,
               s.aabb[4] / 8192.0, s.aabb[5] / 8192.0);
  // The spec carries the record's id, which keeps the stream reachable for binding and for later
  // requests of the same path.
  specs.push_back(StreamSpec(request, id));
  return 0;
}

// Finds or makes a source for the spec's stream, creates an entity on it, sets its playback and
// transform and attaches the out-stream encoder. A spec without createEntity skips to the encoder
// check. entityId is written as soon as the entity exists, so it can be set even when the encoder
// check then returns -1.
int32_t VoxelFirstScene::BindKEVVGeometrySource(const GeometrySpec& spec, int32_t* entityId)
{
  static ScopeTimeGuard::Throttle sThrottle;
  ScopeTimeGuard guard;
  StartGuard(guard, sThrottle, "BindKEVVGeometrySource", 0.1, 0.1, appFrame);
  KERendVolume::_PrecompiledRAtomManag& manager = KERendVolume::RAtomManager();
  KERendVolume::_KEVVRenderer& renderer = KERendVolume::KevvRenderer();
  const std::string quoted = "\"" + (spec.pathname.empty() ? std::string("<pathname not set>") : spec.pathname) + "\"";
  _StreamRec* stream = spec.streamFileId >= 0 ? manager.GetFileRec(spec.streamFileId) : nullptr;
  gLog << ("BindKEVVGeometrySource: Binding " + quoted + "\n").c_str();

  int32_t encoder = spec.outStreamEncoder;
  if (spec.createEntity) {
    if (!stream) {
      // A spec whose stream file was never opened has nothing to bind.
      KE_LOG_ERROR("BindKEVVGeometrySource: no open stream file #{} for {}", spec.streamFileId, quoted);
      return -1;
    }
    KERendVolume::StreamInfo info;
    KERendVolume::GetStreamInfo(*stream, info, false);
    int32_t source = renderer.FindSourceByName(spec.pathname.c_str());
    // A source of the same name is shared unless the spec asks for its own. Specs made by
    // LoadKEVVFromDisk do ask, so each of them gets a new source on the stream.
    const bool reused = !spec.ownSource && source >= 0;
    if (!reused) {
      if (source >= 0)
        gLog << ("BindKEVVGeometrySource: Source with data from file " + quoted + " (source#" +
                 std::to_string(source) + ") already exists, but creating another one for another entity\n")
                    .c_str();
      source = renderer.AllocSource();
      if (source < 0) return -1;
      // The stream's highest hierarchy level, the level SetSource's argument is: the end
      // of the stream's time range is a time, and read as a level it would bind nonsense.
      renderer.SetSource(source, stream, spec.streamFileId, info.summary.mSdpMax, spec.enableStreamResourcesRelease);
      // The path becomes the source's name, which is what FindSourceByName matches for later
      // specs.
      if (_Source* s = renderer.GetSource(source)) s->SetName(spec.pathname.c_str());
    }
    _Source* s = renderer.GetSource(source);
    // A reused source may play another stream than the one the spec names. Its info is read again,
    // so that the root-node hint and the time-range test below describe the stream the entity will
    // show.
    if (s && s->rAtomStream && s->rAtomStream != stream) KERendVolume::GetStreamInfo(*s->rAtomStream, info, false);
    const int32_t hint = renderer.CalculateOptimalVVEntityRootNodeSdp(source, &info.summary);
    const int32_t entity = renderer.CreateEntityForSource(source, hint);
    if (entity < 0) return -1;
    if (entityId) *entityId = entity;
    _Entity* e = renderer.GetEntity(entity);
    e->mPlayback.SetFixed(0);
    if (info.summary.timeFrom == -1 && info.summary.timeTo == 1) {
      // A known fault of older files; the entity shows a still. The 10 s wait that marked
      // it is left out: it would stall the frame thread (a server stops serving its clients).
      gLog << "Warning: loaded VV time range has a bug: stream_info.time_range=(-1,1) - setting playback mode to "
              "NONE\n";
      e->mPlayback.mode = KERendVolume::Playback::MODE_NONE;
    } else {
      e->mPlayback.mode = KERendVolume::Playback::MODE_LOOP;
    }
    // Set or cleared explicitly, so the flag is right whatever value the new entity started with.
    e->mFlags = reused ? (e->mFlags | _Entity::kReusesSource) : (e->mFlags & ~_Entity::kReusesSource);

    // An element may differ from the identity by up to 0.001 and still count as equal; within that
    // the entity's matrix is not touched.
    bool identity = true;
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 4; ++c)
        if (std::fabs(spec.geometryTM(r, c) - (r == c ? 1.0f : 0.0f)) > 0.001f) identity = false;
    if (!identity) {
      TMatrix4<float> m;
      for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) m(r, c) = spec.geometryTM(r, c);
        m(r, 3) = 0.0f;
      }
      // The translation sits in the fourth row and is converted from metres to renderer units: 0.5
      // becomes 4096. The rotation and scale part is copied unscaled, and the last column is
      // forced to 0, 0, 0, 1 whatever the spec holds there.
      for (int c = 0; c < 3; ++c) m(3, c) = spec.geometryTM(3, c) * 8192.0f;
      m(3, 3) = 1.0f;
      e->SetMatrix(uint32_t(-1), m);
    }
    e->mPlayback.param = spec.playbackSpeedCoef;
    // Playback starts at the renderer's clock, the geometry record's start being the offset into the
    // video; a clock that has not run yet is taken at the first scan.
    constexpr uint64_t kNoFrame = KERendVolume::_KEVVRenderer::kNoFrame;
    const uint64_t frameClock = renderer.frameInfo.rendFrameIdx, usClock = renderer.frameInfo.frameTime;
    // A negative starting frame or time means it was not given. If both are given, the time block
    // runs second and its calls come after those of the frame block.
    if (spec.startingFrame >= 0.0) {
      e->mPlayback.StartAtFrame(frameClock == kNoFrame ? -1.0 : double(frameClock));
      e->mPlayback.SetOffsetFrames(spec.startingFrame);
    }
    if (spec.startingTimeMs >= 0) {
      // The clock is in microseconds and is cut to whole milliseconds: 2500900 becomes 2500. The
      // spec's offset goes the other way, 1500 ms becoming 1500000.
      e->mPlayback.StartAtMs(usClock == kNoFrame ? 0 : usClock / 1000);
      // Has to follow StartAtMs, which was handed a placeholder 0; without it the start would read
      // as time zero instead of as not yet known.
      if (usClock == kNoFrame) e->mPlayback.start = kNoFrame;
      e->mPlayback.SetOffsetUs(uint64_t(spec.startingTimeMs) * 1000);
    }
    if (spec.playbackPaused) e->mPlayback.SetPaused();
    bool made = false;
    // Allocation happens just for the value -2. If it fails, encoder is negative and the function
    // ends in the warning at the bottom, with the entity kept.
    if (encoder == -2) {
      encoder = manager.AllocFileRec();
      made = encoder >= 0;
    }
    // made tells the renderer whether the encoder record was allocated by this call or was named
    // by the spec.
    renderer.SetOutStream(source, encoder, made);
  }
  // An encoder number that is given or was just allocated must resolve to a record, otherwise the
  // bind reports failure.
  if (encoder >= 0) {
    if (manager.GetFileRec(encoder)) return 0;
    gLog << ("Error: BindKEVVGeometrySource: Failed to fetch out-stream encoder #" + std::to_string(encoder) +
             " when binding " + quoted + ".\n")
                .c_str();
    return -1;
  }
  // Having no encoder is not an error: the bind still returns 0. A spec without createEntity also
  // ends here with -2, since the allocation above is skipped for it.
  gLog << ("Warning: BindKEVVGeometrySource: Out-stream encoder not specified or set up for colection #" +
           std::to_string(spec.collectionId) + " when binding " + quoted + ".\n")
              .c_str();
  return 0;
}

} // namespace ke::studio
