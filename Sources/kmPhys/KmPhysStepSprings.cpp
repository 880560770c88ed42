// Spring forces of one domain step: each spring that has something to move
// becomes one force-at-point influence per simulated end, consumed when the
// objects are stepped. The spring's activity, updated at most every
// updateInterval, keeps resting objects awake while the spring still moves.
#include "KmPhysWorld.h"

#include "Core/Log/Log.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmLegacyScene/VmScene.h"
#include "km_t/KmTime.h"
#include "km_t/TLogStream.h"

#include <cmath>
#include <string>

namespace {

double NowS()
{
  return KmPhysNowS();
}

// A message that goes out only once its interval has passed since the last;
// every message lengthens the interval.
struct RateLimit
{
  double stepS;
  uint32_t counter = 1;
  double last = 0;
  bool started = false;

  explicit RateLimit(double step) : stepS(step) {}
  bool Pass()
  {
    const double now = NowS();
    const double interval = counter * stepS;
    // Dates the last message one interval back, so that the first one need not wait.
    if (!started) {
      started = true;
      last = now - interval;
    }
    if (now - last < interval) return false;
    last = now;
    // With a step of 0.2 the gaps grow to 0.4 s, 0.6 s and so on. A message held back is dropped,
    // not queued.
    ++counter;
    return true;
  }
};

RateLimit gCannotSimulate(1.0), gOverstretched(0.2), gNoKinetic(1.0);

const char* NameOr(const _VmObj2_* obj, const char* fallback)
{
  if (!obj) return fallback;
  const char* n = obj->name.Get();
  return n && *n ? n : fallback;
}

// An end's name in the "cannot be simulated" warning: a missing object is the
// fallback, an object without a name "(null)".
const char* EndName(const _VmObj2_* obj, const char* fallback)
{
  if (!obj) return fallback;
  const char* n = obj->name.Get();
  return n ? n : "(null)";
}

void Legacy(uint16_t attr, const std::string& text)
{
  gLog.SetAttr(attr);
  gLog << text.c_str() << "\n";
  // Back to grey, or the lines that others write next would keep this colour.
  gLog.SetAttr(KM_ATTR_GREY);
}

struct End
{
  _VmObj2_* obj = nullptr;
  _KmPhysKineticProps* kin = nullptr;
  _KmPhysDynamicProps* dyn = nullptr;
  const float* m = nullptr; // the transform, by columns, world units
  // World units, 8192 to the metre.
  float P[3] = {};
  // Metres per second, as the damping expects, unlike P.
  float V[3] = {};
};

bool Rests(const _VmObj2_* obj)
{
  // With a threshold of 0.0 rather than the 0.2 of the object step, an object can be skipped there
  // and still not count as resting here.
  return !obj || !obj->kinetic || !obj->kinetic->stepEnabled || !_KmPhysKineticProps::IsAwake(obj->kinetic, 0.0f);
}

} // namespace

namespace KmPhysExecuteStep {

// Goes through the springs by slot index, so that removals in the middle of the walk do no harm.
// Springs with a lost object are removed, those that cannot or need not act are skipped, and the
// rest go to ApplySimpleSpring.
void ApplySimpleSprings(int64_t startUs, int32_t stepUs)
{
  KmPhysics::SpringManager& mgr = gKmPhysWorld->springs;
  VmScene& scene = KmGetVmScene();
  if (mgr.Table().highWater < 1) return;
  for (int32_t i = 0; i < int32_t(mgr.Table().highWater); ++i) {
    KmPhysics::_Spring* spring = mgr.Get(i);
    if (!spring) continue;
    const int32_t a = spring->oIdxA, b = spring->oIdxB;
    _VmObj2_* obj1 = scene.GetObject(a);
    _VmObj2_* obj2 = b == -1 ? nullptr : scene.GetObject(b);
    const bool lost1 = !obj1, lost2 = b != -1 && !obj2;
    if (lost1 || lost2) {
      // Everything the message needs is copied first: the removal frees the
      // record, whose first bytes then hold the pool's link.
      const uint32_t id = spring->id;
      const std::string name1 = NameOr(obj1, "invalid");
      const std::string name2 = b == -1 ? "terrain" : NameOr(obj2, "invalid");
      // Removes every spring of the lost object, not just this one; an end that still exists keeps
      // its other springs.
      if (lost1) mgr.RemoveAllSprings(a);
      if (lost2) mgr.RemoveAllSprings(b);
      KE_LOG_ERROR("Error: KmPhysExecuteStep::ApplySimpleSprings: Removing spring (id={}) that has at least one "
                   "invalid object: oid1={} name1='{}' oid2={} name2='{}'",
                   id, a, name1, b, name2);
      Legacy(KM_ATTR_RED, fmt::format("Error: KmPhysExecuteStep::ApplySimpleSprings: Removing spring (id={}) that has "
                                      "at least one invalid object: oid1={} name1='{}' oid2={} name2='{}'",
                                      id, a, name1, b, name2));
      continue;
    }
    // Comes after the check for lost objects, so that disabled and broken springs are cleaned up
    // too.
    if (!spring->enabled || spring->broken) continue;
    const bool rest1 = Rests(obj1), rest2 = b == -1 || Rests(obj2);
    // Both pointers hold here: obj1 was found, and obj2 was found unless b is -1, which is tested
    // first. A terrain spring is left to the warning in ApplySimpleSpring.
    if (!obj1->kinetic && b != -1 && !obj2->kinetic) {
      if (gNoKinetic.Pass()) {
        const std::string text = fmt::format(
            "KmPhysExecuteStep::ApplySimpleSprings: Spring id={} has no object that can be simulated (influenced) "
            "now: oid1={} kin1={} name1='{}' oid2={} kin2={} name2='{}'",
            spring->id, a, "No", NameOr(obj1, "<invalid>"), b, "No", NameOr(obj2, "<invalid>"));
        KE_LOG_INFO("{}", text);
        Legacy(KM_ATTR_YELLOW, "Note: " + text);
      }
      continue;
    }
    // The terrain counts as resting. A new spring has activity 1, so it acts at least until its
    // first activity update, even between two resting objects.
    if (rest1 && rest2 && spring->activity < 0.05f) continue;
    ApplySimpleSpring(i, startUs, stepUs);
  }
}

// Finds both end points and their velocities, derives one force along the line between them and
// pushes it with opposite signs onto the ends. On the way it may mark the spring broken and
// refresh its activity.
void ApplySimpleSpring(int32_t springIdx, int64_t startUs, int32_t stepUs)
{
  KmPhysics::_Spring* spring = gKmPhysWorld->springs.Get(springIdx);
  if (!spring) return;
  VmScene& scene = KmGetVmScene();
  End ends[2];
  const int32_t idx[2] = {spring->oIdxA, spring->oIdxB};
  const float* points[2] = {spring->pointA, spring->pointB};
  bool anySimulated = false;
  for (int e = 0; e < 2; ++e) {
    End& end = ends[e];
    end.obj = idx[e] == -1 ? nullptr : scene.GetObject(idx[e]);
    if (!end.obj) continue;
    end.kin = end.obj->kinetic;
    end.dyn = end.obj->dynPropsIdx == _VmObj2_::kNoDynProps
                  ? nullptr
                  : gKmPhysWorld->GetDynamicProps(int32_t(end.obj->dynPropsIdx));
    end.m = end.obj->joint ? end.obj->joint->world : nullptr;
    // One end must have all three; the other may be the terrain or an object that cannot move.
    anySimulated |= end.kin && end.dyn && end.m;
  }
  if (!anySimulated) {
    if (gCannotSimulate.Pass()) {
      const std::string springText = spring->ToString(" ");
      const std::string objects = fmt::format(
          "o1='{}' kin1={} tm1={} path1='{}' o2='{}' kin2={} tm2={} path2='{}'", EndName(ends[0].obj, "<invalid>"),
          ends[0].kin ? "Yes" : "No", ends[0].m ? "Yes" : "No",
          ends[0].obj && ends[0].obj->path.Get() ? ends[0].obj->path.Get() : "<not set>",
          idx[1] == -1 ? "<terrain>" : EndName(ends[1].obj, "<invalid>"), ends[1].kin ? "Yes" : "No",
          ends[1].m ? "Yes" : "No", ends[1].obj && ends[1].obj->path.Get() ? ends[1].obj->path.Get() : "<not set>");
      KE_LOG_WARN("Spring id={} connects two objects that cannot be simulated right now: {} objects: {}", spring->id,
                  springText, objects);
      Legacy(KM_ATTR_YELLOW, fmt::format("Warn: KmPhysExecuteStep::ApplySimpleSpring: Spring id={} connects two "
                                         "objects that cannot be simulated right now: {}\n  objects: {}",
                                         spring->id, springText, objects));
    }
    return;
  }
  for (int e = 0; e < 2; ++e) {
    End& end = ends[e];
    const float* a = points[e];
    if (end.obj && end.m && end.kin) {
      const float* M = end.m;
      const float s[3] = {8192.0f * a[0], 8192.0f * a[1], 8192.0f * a[2]};
      // The attachment point is scaled to world units first, so that the translation in M[12..14]
      // can be added as it is.
      for (int r = 0; r < 3; ++r) end.P[r] = M[r] * s[0] + M[4 + r] * s[1] + M[8 + r] * s[2] + M[12 + r];
      // A body point moves with w x a (the other order would pump energy
      // into the rotation through the damping).
      const float* w = end.kin->angVel;
      // The product is formed in the object's frame, where both the angular velocity and the point
      // are given, and then turned into world axes; linVel is already in world axes.
      const float wa[3] = {w[1] * a[2] - w[2] * a[1], w[2] * a[0] - w[0] * a[2], w[0] * a[1] - w[1] * a[0]};
      for (int r = 0; r < 3; ++r)
        end.V[r] = end.kin->linVel[r] + M[r] * wa[0] + M[4 + r] * wa[1] + M[8 + r] * wa[2];
    } else {
      for (int r = 0; r < 3; ++r) {
        end.P[r] = 8192.0f * a[r];
        end.V[r] = 0.0f;
      }
    }
  }
  const float D[3] = {ends[1].P[0] - ends[0].P[0], ends[1].P[1] - ends[0].P[1], ends[1].P[2] - ends[0].P[2]};
  const float L = std::sqrt(D[0] * D[0] + D[1] * D[1] + D[2] * D[2]);
  // Ends less than a millimetre apart give no usable direction, so there is no force at all.
  if (L / 8192.0f < 0.001f) return;
  const float inv = float(1.0 / (double(L) + 1e-18));
  const float u[3] = {D[0] * inv, D[1] * inv, D[2] * inv};
  // Positive when stretched: ends 1.5 m apart with restLen 1 give x = 0.5, and at stiffness 200 a
  // force of 100 N.
  const float x = L / 8192.0f - spring->restLen;
  // A dead zone, not an offset: with slack 0.1, an extension of 0.15 at stiffness 200 gives the
  // full 30 N, not 10 N. Inside the zone the damping is off as well.
  if (std::fabs(x) < spring->slack) return;
  float c = x;
  // The caps bound the force, not the length. maxCompr is given as a positive number: 0.2 keeps c
  // at or above -0.2.
  if (spring->maxCompr != 0.0f) c = std::max(c, -spring->maxCompr);
  if (spring->maxExt != 0.0f) c = std::min(c, spring->maxExt);
  const float Fs = spring->stiffness * c;
  // Only stretching can break a spring, since Fs is negative in compression, and damping does not
  // count. This step's force is still applied; the flag is read from the next step on.
  if (spring->breakForce != 0.0f && Fs > spring->breakForce) spring->broken = 1;
  // Positive while the ends move apart, so damping then adds to the pull: 2 m/s at damping 5 makes
  // the 100 N above 110 N.
  const float rel = (ends[1].V[0] - ends[0].V[0]) * u[0] + (ends[1].V[1] - ends[0].V[1]) * u[1] +
                    (ends[1].V[2] - ends[0].V[2]) * u[2];
  const float F = rel * spring->damping + Fs;
  // Ten times the stiffness is the force of a 10 m stretch, 2000 N by default. The force is only
  // reported, not reduced. Pass comes last because it uses up the interval.
  if (std::fabs(F) > 10.0f * spring->stiffness && gOverstretched.Pass()) {
    const std::string springText = spring->ToString(" ");
    KE_LOG_WARN("Spring id={} exceeded 10x its length: {}", spring->id, springText);
    Legacy(KM_ATTR_YELLOW, fmt::format("Warn: KmPhysExecuteStep::ApplySimpleSpring: Spring id={} exceeded 10x its "
                                       "length: {}",
                                       spring->id, springText));
  }
  if (startUs - spring->lastUpdateStamp >= spring->updateInterval) {
    float m = -1.0f, size = -1.0f;
    // The lighter mass and the smaller radius count, as that end reacts most strongly; -1 stands
    // for none found yet.
    for (const End& end : ends)
      if (end.dyn) {
        m = m < 0 ? end.dyn->mass : std::min(m, end.dyn->mass);
        const float sz = float(end.obj->radius);
        size = size < 0 ? sz : std::min(size, sz);
      }
    if (m < 0) m = 1.0f;
    if (size < 0) size = 8192.0f;
    // Speed of the length change in metres per second, over the nominal interval: 0.02 m in the
    // default 0.1 s gives 0.2.
    const float r = std::fabs(x - spring->lastExtension) / (float(spring->updateInterval) * 1e-6f);
    // Continuing with r = 0.2 and stiffness 200, a mass of 100 gives 0.4, while a mass of 20 gives
    // 2 and is cut to 1. The floor keeps a zero mass from dividing.
    const float a1 = std::min(1.0f, r * spring->stiffness / std::max(0.001f, m));
    const float* p = spring->lastDirection;
    // The bracket is 0 for an unchanged direction and 1 for a reversed one. It is 0.5 on the first
    // update, when lastDirection is still zero.
    const float a2 = (0.5f - 0.5f * (u[0] * p[0] + u[1] * p[1] + u[2] * p[2])) * r / std::max(0.001f, size / 8192.0f);
    // Stored only on an update, so the next comparison spans the whole interval rather than a
    // single step.
    spring->lastExtension = x;
    for (int k = 0; k < 3; ++k) spring->lastDirection[k] = u[k];
    spring->lastForce = Fs;
    spring->lastUpdateStamp = startUs;
    spring->lastStepUs = stepUs;
    spring->activity = std::max(a1, a2);
  }
  for (int e = 0; e < 2; ++e) {
    End& end = ends[e];
    if (!end.kin || !end.dyn) continue;
    KmPhysInfluenceNode* node = _KmPhysStepInfluenceRec::Push(end.kin);
    // Without a node this end goes without its force for the step; the other end is still served.
    if (!node) continue;
    _KmPhysStepInfluenceRec& rec = node->value;
    rec.flags = (rec.flags & ~_KmPhysStepInfluenceRec::kKindMask) | _KmPhysStepInfluenceRec::kForce;
    // A positive F pulls A along u towards B, and B back by the same amount.
    const float sign = e == 0 ? 1.0f : -1.0f;
    for (int k = 0; k < 3; ++k) {
      rec.vector[k] = sign * F * u[k];
      // The lever arm from the object's position, in metres along world axes.
      rec.point[k] = (end.P[k] - float(end.obj->pos[k])) / 8192.0f;
    }
    const End& other = ends[1 - e];
    // The larger of the spring's activity and the partner's, so a lively partner is felt by a
    // resting object. At the terrain the spring's own is used.
    rec.strength = other.kin && !(other.kin->activity < spring->activity) ? other.kin->activity : spring->activity;
  }
}

} // namespace KmPhysExecuteStep
