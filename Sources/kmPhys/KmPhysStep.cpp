/*
 * Brings the physics time up to a stamp in nested loops: frames, the domain steps of each frame,
 * and the objects in the buckets of the stepped domain. Spring forces are laid on the objects
 * first, so that they are waiting when the class's step operation runs. An object that is not due,
 * is asleep or has no operation is passed over. Each step's counts and duration go into the
 * statistics that PrintFrameSteps turns into text.
 */
#include "KmPhysStep.h"

#include "Core/Log/Log.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/KmTime.h"
#include "km_t/KmTimer.h"
#include "km_t/TLogStream.h"

#include <fmt/format.h>

namespace {

// Falls only while the stamp is more than a second behind: the first such call reports at once,
// then 99 are silent and the next reports.
int32_t gTimerErrorCountdown = 0;
bool gSameStampWarning = true;
double gNoKineticIntervalS = 1.0;
double gNoKineticLastS = 0.0;
bool gNoKineticReported = false;

std::string StampText(int64_t t)
{
  // 12345678 gives "12,345,678 (12.346)".
  return fmt::format("{},{},{} ({:.3f})", t / 1000000, (t / 1000) % 1000, t % 1000, double(t) / 1e6);
}

const char* TextOr(const TObjRef& ref)
{
  const char* t = ref.Get();
  return t && *t ? t : "<invalid>";
}

void ReportNoKinetic(uint32_t objIdx, const _VmObj2_* obj)
{
  const double now = KmPhysNowS();
  // One timer serves all objects, and the wait grows with each report: 2 s after the first, 3 s
  // after the second.
  if (gNoKineticReported && now - gNoKineticLastS < gNoKineticIntervalS) return;
  const char* name = TextOr(obj->name);
  const char* path = TextOr(obj->path);
  KE_LOG_WARN("_KmPhysRunStep: simulated object oid={} name='{} path='{}' does not have kinetic props\n", objIdx, name,
              path);
  gLog.SetAttr(KM_ATTR_YELLOW);
  gLog << "Warning: _KmPhysRunStep: simulated object oid=" << objIdx << " name='" << name << " path='" << path
       << "' does not have kinetic props\n";
  gLog.SetAttr(KM_ATTR_GREY);
  gNoKineticReported = true;
  gNoKineticLastS = now;
  gNoKineticIntervalS += 1.0;
}

} // namespace

uint32_t _KmPhysRunStep(_KmPhysSimParams* sp, _KmPhysStepRec* S, uint32_t objIdx, _KmPhysStepTally& tally)
{
  tally.frameId = S->frameId;
  _VmObj2_* obj = KmGetVmScene().GetObject(int32_t(objIdx));
  if (!obj || (obj->flags & 0xF) == 0) return 0;
  _KmPhysKineticProps* kin = obj->kinetic;
  if (!kin) {
    ReportNoKinetic(objIdx, obj);
    return 0xFFFFFFFFu;
  }
  if (!kin->stepEnabled) {
    // No step operation will consume the forces waiting on this object, and the springs may push
    // new ones each step, so they are dropped here.
    _KmPhysKineticProps::ReleaseInfluences(kin);
    ++tally.objects;
    ++tally.sleeping;
    return 0;
  }
  // Due when the step's units are ahead of the object's, compared as a
  // difference so that the counters may wrap.
  if (int32_t(S->units - uint32_t(kin->unitsDone)) <= 0) return 0;
  _KmPhysClass* cls = gKmPhysWorld->GetClass(obj->physClass);
  if (!cls || !cls->stepOperation) {
    _KmPhysKineticProps::ReleaseInfluences(kin);
    return 0;
  }
  if (!_KmPhysKineticProps::IsAwake(kin, 0.2f)) {
    _KmPhysKineticProps::ReleaseInfluences(kin);
    ++tally.objects;
    ++tally.sleeping;
    return 0;
  }
  ++tally.objects;
  _KmPhysStepCtx ctx{};
  ctx.simParams = sp;
  ctx.step = S;
  ctx.domain = &sp->Domain(S->domain);
  ctx.objIdx = int32_t(objIdx);
  ctx.object = obj;
  ctx.kin = kin;
  ctx.cls = cls;
  for (int32_t& w : ctx.work3) w = -1;
  ctx.work5 = 3;
  return cls->stepOperation(ctx, uint64_t(S->domain));
}

int32_t KmPhysRunStep(uint32_t frameId, int64_t stampUs, uint64_t aux)
{
  KmPhysWorld& world = *gKmPhysWorld;
  _KmPhysSimParams& sp = world.simParams;
  world.btCache.Reset(world.btCache.EntryCount() * 64);
  world.debugShapes.clear();
  if (sp.physTimeUs > stampUs + 1000000 && --gTimerErrorCountdown < 1) {
    gTimerErrorCountdown = 100;
    gLog << "Error: KmPhysRunStep: Something is wrong with the timer!"
         << " Last stamp was " << StampText(sp.physTimeUs).c_str() << ", new stamp is " << StampText(stampUs).c_str()
         << "\n";
  }
  if (sp.physTimeUs > stampUs && gSameStampWarning) {
    gSameStampWarning = false;
    gLog << "Warning: KmPhysRunStep: New stamp and last stamp are the same!\n";
  }
  while (sp.BeginFrame(stampUs) == 0) {
    while (sp.NextDomainStep(int32_t(frameId), aux) == 0) {
      _KmTimer watch;
      watch.GetElapsedUs();
      _KmPhysStepRec& S = sp.Step();
      _KmPhysStepDomain& D = sp.Domain(S.domain);
      KmPhysExecuteStep::ApplySimpleSprings(S.startUs, S.stepUs);
      _KmPhysStepTally tally;
      for (KmIntChainBucket& bucket : D.buckets) {
        world.walkedBucket = &bucket;
        // The next pointer is read after the object's step, so its node must outlive that call.
        for (KmIntChainNode* n = bucket.head; n; n = n->next) _KmPhysRunStep(&sp, &S, uint32_t(n->value), tally);
      }
      world.walkedBucket = nullptr;
      sp.EndDomainStep();
      const int64_t elapsed = watch.GetElapsedUs();
      world.frameStepStats.Append(tally.frameId, elapsed, tally.objects, tally.sleeping);
      watch.mName.Release();
    }
    sp.EndFrame();
  }
  return 0;
}

void _KmPhysSimParams::PrintFrameSteps(const KmPhysFrameStepStats& stats, std::string& text)
{
  if (stats.entries[0].frameId != -1) text += fmt::format("Frame #{}: steps[active+sleeping objs->ms]:\n", stats.entries[0].frameId);
  for (uint32_t i = 0; i < KmPhysFrameStepStats::kEntries && stats.entries[i].frameId != -1; ++i) {
    // Breaks the line before entries 5, 11, 17 and so on: the first line holds five entries, the
    // later ones up to six.
    if (i % 6 == 5) text += ",\n   ";
    else if (i > 0) text += ", ";
    const auto& e = stats.entries[i];
    // 12 objects, 5 of them sleeping, in 1500 us print as "7+5->1.50".
    text += fmt::format("{}+{}->{:.2f}", e.objects - e.sleeping, e.sleeping, double(e.elapsedUs) * 0.001);
  }
}
