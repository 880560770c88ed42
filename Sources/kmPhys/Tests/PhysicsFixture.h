// The physics test fixture: a legacy scene (SceneFixture) plus a clean step
// state of the one physics world, and a fixture physics class whose step
// operation integrates by semi-implicit Euler under a constant gravity,
// consuming the object's influences (forces over the step, impulses at
// once). The engine has no class of its own; the fixture writes its class
// into the class table through the slot table. Later folders' physics tests
// include this header instead of writing their own.
#pragma once

#include "kmLegacyScene/Tests/SceneFixture.h"
#include "kmLegacyScene/VmJoint.h"
#include "kmPhys/KmPhysStep.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace phystest {

struct Body
{
  double pos[3] = {}; // metres
};

class PhysicsFixture : public scenetest::SceneFixture
{
public:
  static inline PhysicsFixture* sCurrent = nullptr;

  // lo, hi and the reference domain, and the base step length.
  explicit PhysicsFixture(int32_t lo = 1, int32_t hi = 3, int32_t ref = 1, int64_t baseUs = 1000)
      : world(*gKmPhysWorld), sp(world.simParams)
  {
    sCurrent = this;
    ResetStepState(lo, hi, ref, baseUs);
    // Class 0 means none: slot 0 stays empty, the fixture class is 1.
    while (!world.classes.IsUsed(1)) world.classes.Alloc(true);
    cls = TCont::Instance<_KmPhysClass>()->Alloc();
    cls->flags = 0;
    cls->cdMatrixIndex = 0;
    cls->stepOperation = &Step;
    world.classes.Set(1, cls);
  }
  ~PhysicsFixture()
  {
    scene.Reset(false); // the world's hook takes the objects out of the simulation first
    world.springs.Clear();
    world.classes.Set(1, nullptr);
    TCont::Instance<_KmPhysClass>()->Free(cls);
    for (int i = 0; i < 64; ++i) {
      world.classes.Free(i);
      world.dynamicProps.Free(i);
    }
    for (_KmPhysDynamicProps* d : dyns) TCont::Instance<_KmPhysDynamicProps>()->Free(d);
    ResetStepState(1, 10, 1, 0);
    sCurrent = nullptr;
  }

  void ResetStepState(int32_t lo, int32_t hi, int32_t ref, int64_t baseUs)
  {
    for (_KmPhysStepDomain& d : sp.domains) {
      for (KmIntChainBucket& b : d.buckets) KmIntChain::FreeAll(b);
      d = _KmPhysStepDomain{};
    }
    std::memset(sp.domainStepCount, 0, sizeof sp.domainStepCount);
    std::memset(static_cast<void*>(sp.frames), 0, sizeof sp.frames);
    sp.lo = lo;
    sp.hi = hi;
    sp.refDomain = ref;
    sp.physTimeUs = 0;
    sp.catchUpLimitUs = 500000;
    sp.unitsDone = sp.frameCounter = sp.domainStepsDone = sp.baseStepsDone = 0;
    sp.nextDomain = lo;
    if (baseUs > 0) sp.ChangeDomainStep(baseUs);
    world.frameStepStats.Empty();
  }

  // A simulated object of the fixture class with kinetic and dynamic
  // properties and a transform, at pos (metres), in its domain.
  _VmObj2_* AddBody(const double pos[3], int32_t domain, float mass = 1.0f, int32_t radius = 4096)
  {
    const int32_t sphere[4] = {int32_t(pos[0] * 8192), int32_t(pos[1] * 8192), int32_t(pos[2] * 8192), radius};
    _VmObj2_* obj = AddObject(sphere);
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    _VmObj2_::CreateJointf(obj, m, false);
    std::memcpy(obj->joint->world, m, sizeof m);
    obj->physClass = 1;
    obj->flags |= _VmObj2_::kSimulatedFlag;
    obj->kinetic = _KmPhysKineticProps::Alloc();
    obj->kinetic->domain = domain;
    auto* dyn = TCont::Instance<_KmPhysDynamicProps>()->Alloc();
    std::memset(static_cast<void*>(dyn), 0, sizeof *dyn);
    dyn->mass = mass;
    dyns.push_back(dyn);
    const int32_t slot = world.dynamicProps.Alloc(true);
    world.dynamicProps.Set(slot, dyn);
    obj->dynPropsIdx = uint32_t(slot);
    if (bodies.size() <= size_t(obj->oidx)) bodies.resize(size_t(obj->oidx) + 1);
    bodies[size_t(obj->oidx)] = Body{{pos[0], pos[1], pos[2]}};
    Place(obj);
    KmPhysAddObject(&sp, obj->oidx, true, false);
    return obj;
  }

  // Writes the body's position into the transform and the integer sphere.
  void Place(_VmObj2_* obj)
  {
    const Body& b = bodies[size_t(obj->oidx)];
    for (int k = 0; k < 3; ++k) {
      obj->joint->world[12 + k] = float(b.pos[k] * 8192.0);
      obj->pos[k] = int32_t(b.pos[k] * 8192.0);
    }
  }

  // Semi-implicit Euler: v += (F / m + g) dt, then x += v dt; the activity
  // decays while the body is at rest with nothing pushing it.
  static uint32_t Step(_KmPhysStepCtx& ctx, uint64_t)
  {
    PhysicsFixture& f = *sCurrent;
    _KmPhysKineticProps* kin = ctx.kin;
    const _KmPhysDynamicProps* dyn = f.world.GetDynamicProps(int32_t(ctx.object->dynPropsIdx));
    const double m = dyn ? dyn->mass : 1.0;
    const double dt = double(ctx.step->stepUs) * 1e-6;
    double force[3] = {0, 0, -f.gravity * m}, dv[3] = {0, 0, 0};
    bool pushed = false;
    for (const KmPhysInfluenceNode* n = kin->influences; n; n = n->next) {
      const _KmPhysStepInfluenceRec& r = n->value;
      for (int k = 0; k < 3; ++k) {
        if (r.flags & _KmPhysStepInfluenceRec::kForce) force[k] += r.vector[k];
        if (r.flags & _KmPhysStepInfluenceRec::kImpulse) dv[k] += r.vector[k] / m;
      }
      pushed |= r.strength > 0.2f;
    }
    _KmPhysKineticProps::ReleaseInfluences(kin);
    Body& b = f.bodies[size_t(ctx.objIdx)];
    double speed2 = 0;
    for (int k = 0; k < 3; ++k) {
      const double v = double(kin->linVel[k]) + force[k] / m * dt + dv[k];
      kin->linVel[k] = float(v);
      b.pos[k] += v * dt;
      speed2 += v * v;
    }
    f.Place(ctx.object);
    if (pushed || speed2 > 1e-6) _KmPhysKineticProps::SetActivity(kin, 1.0f);
    else _KmPhysKineticProps::SetActivity(kin, kin->activity < 0.01f ? 0.0f : kin->activity * 0.5f);
    kin->unitsDone = int32_t(ctx.step->units);
    ++f.stepped;
    return 1;
  }

  KmPhysWorld& world;
  _KmPhysSimParams& sp;
  _KmPhysClass* cls = nullptr;
  std::vector<_KmPhysDynamicProps*> dyns;
  std::vector<Body> bodies; // by object index
  double gravity = 9.81;
  int stepped = 0;
};

} // namespace phystest
