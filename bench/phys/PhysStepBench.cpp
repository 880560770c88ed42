// One physics step of N free bodies under gravity: ours (KmPhysRunStep with
// the test fixture class, semi-implicit Euler) against Bullet's
// btDiscreteDynamicsWorld with collision masks 0 (no pairs, the same
// integration). Both sides first check that one step puts every body where
// the closed form says (x0 - g h^2); then ns per body are reported, with the
// ratio ours / peer on the peer's line.
#include "kmPhys/Tests/PhysicsFixture.h"

#include <benchmark/benchmark.h>
#include <btBulletDynamicsCommon.h>

#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <vector>

namespace {

// Both benchmarks lay out the same start grid, take one checked step, then time further steps and
// divide by the step count and the body count. The only state passed between them is the map in
// OursNs(), keyed by body count: BM_Ours writes it and BM_Bullet reads it. The ratio therefore
// appears only if BM_Ours has already finished for that count, which is why it is registered
// first.
constexpr double kG = 9.81;
constexpr double kH = 0.001;

std::map<int64_t, double>& OursNs()
{
  static std::map<int64_t, double> ns;
  return ns;
}

// Heights run from 100 to 196 and repeat every 97 bodies. With the 100-wide grid, body 250 starts
// at (50, 2, 156).
double StartZ(int i)
{
  return 100.0 + (i % 97);
}

void BM_Ours(benchmark::State& state)
{
  const int n = int(state.range(0));
  // The step length becomes the integer 1000, the same amount the stamp advances before each timed
  // step.
  phystest::PhysicsFixture f(1, 1, 1, int64_t(kH * 1e6));
  std::vector<_VmObj2_*> objs;
  for (int i = 0; i < n; ++i) {
    const double p[3] = {double(i % 100), double(i / 100), StartZ(i)};
    objs.push_back(f.AddBody(p, 1));
  }
  int64_t stamp = 1000;
  KmPhysRunStep(1, stamp, 0);
  for (int i = 0; i < n; ++i) {
    // From rest, the step first sets the velocity to -g h and then moves by that velocity times h.
    // The drop is 9.81e-6, far above the 1e-9 tolerance, so a body that did not move fails.
    const double want = StartZ(i) - kG * kH * kH;
    if (std::fabs(f.bodies[size_t(objs[size_t(i)]->oidx)].pos[2] - want) > 1e-9) {
      state.SkipWithError("ours: a body is not where the closed form puts it");
      return;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  int64_t steps = 0;
  for (auto _ : state) {
    stamp += 1000;
    KmPhysRunStep(1, stamp, 0);
    ++steps;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double perBody = ns / double(steps) / n;
  state.counters["ns_per_body"] = perBody;
  // The last run for a given n overwrites earlier ones, so the peer is compared with the final
  // figure.
  OursNs()[n] = perBody;
}

void BM_Bullet(benchmark::State& state)
{
  const int n = int(state.range(0));
  btDefaultCollisionConfiguration config;
  btCollisionDispatcher dispatcher(&config);
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btDiscreteDynamicsWorld world(&dispatcher, &broadphase, &solver, &config);
  world.setGravity(btVector3(0, 0, btScalar(-kG)));
  btSphereShape shape(0.5f);
  btVector3 inertia;
  shape.calculateLocalInertia(1.0f, inertia);
  std::vector<std::unique_ptr<btDefaultMotionState>> motions;
  std::vector<std::unique_ptr<btRigidBody>> bodies;
  for (int i = 0; i < n; ++i) {
    btTransform t;
    t.setIdentity();
    t.setOrigin(btVector3(btScalar(i % 100), btScalar(i / 100), btScalar(StartZ(i))));
    motions.push_back(std::make_unique<btDefaultMotionState>(t));
    btRigidBody::btRigidBodyConstructionInfo info(1.0f, motions.back().get(), &shape, inertia);
    bodies.push_back(std::make_unique<btRigidBody>(info));
    // Keeps Bullet from putting bodies to sleep, which would drop them from the work being timed.
    bodies.back()->setActivationState(DISABLE_DEACTIVATION);
    world.addRigidBody(bodies.back().get(), 0, 0);
  }
  // With zero substeps allowed, Bullet takes the passed time as one variable step instead of
  // accumulating fixed ones.
  world.stepSimulation(btScalar(kH), 0, btScalar(kH));
  for (int i = 0; i < n; ++i) {
    const double want = StartZ(i) - kG * kH * kH;
    if (std::fabs(double(bodies[size_t(i)]->getWorldTransform().getOrigin().z()) - want) > 1e-4) {
      state.SkipWithError("peer: a body is not where the closed form puts it");
      return;
    }
  }
  const auto start = std::chrono::steady_clock::now();
  int64_t steps = 0;
  for (auto _ : state) {
    world.stepSimulation(btScalar(kH), 0, btScalar(kH));
    ++steps;
  }
  const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  const double perBody = ns / double(steps) / n;
  state.counters["ns_per_body"] = perBody;
  // The count test comes first because operator[] would insert a zero for an n that was never
  // measured.
  if (OursNs().count(n)) state.counters["ours_over_peer"] = OursNs()[n] / perBody;
  // The bodies are declared after the world and so are destroyed before it; the world must not
  // still list them by then.
  for (auto& b : bodies) world.removeRigidBody(b.get());
}

} // namespace

BENCHMARK(BM_Ours)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Bullet)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
