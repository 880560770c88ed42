/*
 * Checks the kinetic record, which holds activity, velocity and a chain of influences, and the
 * dynamic record, which holds the inverse inertia. The kinetic tests push influences onto a pooled
 * record and follow how they and the activity decide whether it is awake, and what sleep clears.
 * The dynamic tests feed in 3x3 tensors and check the storage kind chosen, the numbers stored and
 * their text.
 */
#include "kmPhys/KmPhysDynamic.h"
#include "kmPhys/KmPhysKinetic.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

struct Kin
{
  _KmPhysKineticProps* kin = _KmPhysKineticProps::Alloc();
  ~Kin() { _KmPhysKineticProps::Release(kin, true); }
  void Influence(float strength, uint32_t kind = _KmPhysStepInfluenceRec::kForce)
  {
    KmPhysInfluenceNode* n = _KmPhysStepInfluenceRec::Push(kin);
    // A failed ASSERT only returns from this helper; the calling test runs on without the
    // influence.
    ASSERT_NE(n, nullptr);
    n->value.flags = kind;
    n->value.strength = strength;
  }
};

} // namespace

TEST(KineticProps, FreshRecord)
{
  Kin k;
  ASSERT_NE(k.kin, nullptr);
  EXPECT_EQ(k.kin->activity, 1.0f);
  EXPECT_EQ(k.kin->stepEnabled, 1);
  EXPECT_EQ(k.kin->reservedFlag, 1);
  EXPECT_EQ(k.kin->historyFactor(), 0.9f);
  EXPECT_EQ(k.kin->history.samples[5].stamp[0], 0xFFFFFFFFu);
  EXPECT_EQ(k.kin->slots[3][2], -1);
  EXPECT_EQ(k.kin->sleepState, 0u);
  EXPECT_TRUE(_KmPhysKineticProps::IsAwake(k.kin, 1e9f));
}

// Hazard and leak lines name the pools by these labels.
TEST(KineticProps, PoolsCarryTheirLabels)
{
  Kin k;
  EXPECT_STREQ(TCont::Instance<_KmPhysKineticProps>()->mName, "KmPhysKineticProps");
  EXPECT_STREQ(TCont::Instance<_KmPhysDynamicProps>()->mName, "KmPhysDynamicProps");
}

TEST(KineticProps, AwakeByActivityOrInfluence)
{
  Kin k;
  k.kin->activity = 0;
  EXPECT_FALSE(_KmPhysKineticProps::IsAwake(k.kin, -5)); // no influence
  k.Influence(0.2f);
  // The strength must exceed the threshold: 0.2 against 0.2 does not wake the record.
  EXPECT_FALSE(_KmPhysKineticProps::IsAwake(k.kin, 0.2f));
  EXPECT_TRUE(_KmPhysKineticProps::IsAwake(k.kin, 0.0f));
  // The influence is too weak at 0.2, so the result below comes from the NaN activity, which
  // counts as awake.
  k.kin->activity = NAN;
  EXPECT_TRUE(_KmPhysKineticProps::IsAwake(k.kin, 0.2f));
}

TEST(KineticProps, SleepWakeAndActivity)
{
  Kin k;
  auto* pool = TCont::Instance<KmPhysInfluenceNode>();
  // The pool is shared, so the test compares with the count at its start.
  const uint32_t used = pool->GetNumUsed();
  for (int i = 0; i < 3; ++i) k.Influence(1);
  EXPECT_EQ(pool->GetNumUsed(), used + 3);
  k.kin->linVel[0] = 2;
  _KmPhysKineticProps::SetSleeping(k.kin, false);
  EXPECT_EQ(k.kin->linVel[0], 2.0f);
  EXPECT_NE(k.kin->influences, nullptr);
  _KmPhysKineticProps::SetSleeping(k.kin, true);
  EXPECT_EQ(k.kin->linVel[0], 0.0f);
  EXPECT_EQ(k.kin->activity, 0.0f);
  EXPECT_EQ(k.kin->influences, nullptr);
  EXPECT_EQ(pool->GetNumUsed(), used);

  const struct
  {
    float in, out;
  } cases[] = {{7.5f, 1.0f}, {-3, 0.0f}, {0.25f, 0.25f}};
  for (const auto& c : cases) {
    _KmPhysKineticProps::SetActivity(k.kin, c.in);
    EXPECT_EQ(k.kin->activity, c.out) << c.in;
  }
  _KmPhysKineticProps::SetActivity(k.kin, NAN);
  // NaN passes through the clamp to 0..1, and EXPECT_EQ could not show it because NaN differs from
  // itself.
  EXPECT_TRUE(std::isnan(k.kin->activity));
}

TEST(DynamicProps, MassKinds)
{
  // Kind 1 prints one value, kind 2 a diagonal, and kind 3 is the full matrix. The off-diagonal
  // 0.11 is 5.5 % of the diagonal 2 and forces kind 3; 0.1 is exactly 5 % and does not.
  const struct
  {
    const char* name;
    float t[9];
    uint32_t kind;
    const char* text;
  } cases[] = {
      {"near isotropic", {2, 0, 0, 0, 2, 0, 0, 0, 2.1f}, 1, "0.49"},
      {"diagonal", {1, 0, 0, 0, 2, 0, 0, 0, 3}, 2, "(1.00,0.50,0.33)"},
      {"off-diagonal above 5 %", {2, 0.11f, 0, 0.11f, 2, 0, 0, 0, 2}, 3, nullptr},
      {"off-diagonal at 5 %", {2, 0.1f, 0, 0.1f, 2, 0, 0, 0, 2}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    _KmPhysDynamicProps dyn{};
    dyn.flags = 0xF0; // the game core's bits stay
    _KmPhysDynamicProps::SetFromMassProps(&dyn, c.t, 0.05f, 0.1f);
    EXPECT_EQ(dyn.massKind(), c.kind);
    EXPECT_EQ(dyn.flags & 0xF0u, 0xF0u);
    if (c.text) {
      EXPECT_EQ(_KmPhysDynamicProps::MassToString(&dyn), c.text);
    }
  }
  _KmPhysDynamicProps iso{};
  const float t[9] = {2, 0, 0, 0, 2, 0, 0, 0, 2.1f};
  _KmPhysDynamicProps::SetFromMassProps(&iso, t, 0.05f, 0.1f);
  // 2.05 lies halfway between 2 and 2.1; the mean of all three entries would be 2.033.
  EXPECT_FLOAT_EQ(iso.invInertia[0], 1 / 2.05f);

  // The full inverse: T times its inverse is the identity.
  _KmPhysDynamicProps full{};
  const float T[9] = {2, 0.5f, 0.1f, 0.5f, 3, 0.2f, 0.1f, 0.2f, 4};
  _KmPhysDynamicProps::SetFromMassProps(&full, T, 0.05f, 0.1f);
  ASSERT_EQ(full.massKind(), 3u);
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) {
      float s = 0;
      for (int k = 0; k < 3; ++k) s += T[3 * r + k] * full.invInertia[3 * k + c];
      EXPECT_NEAR(s, r == c ? 1.0f : 0.0f, 1e-5) << r << c;
    }
  float diag[3];
  _KmPhysDynamicProps::GetInertiaDiagonal(&full, diag);
  // The result is the reciprocal of the inverse's diagonal, about 2.867 here, and not T's own
  // entry 3, because of the off-diagonal terms.
  EXPECT_FLOAT_EQ(diag[1], 1 / full.invInertia[4]);
  EXPECT_EQ(_KmPhysDynamicProps::MassToString(&full).rfind("((", 0), 0u);

  _KmPhysDynamicProps none{};
  // A zeroed record has no inverse to take reciprocals of; the diagonal then falls back to 1.
  _KmPhysDynamicProps::GetInertiaDiagonal(&none, diag);
  EXPECT_EQ(diag[0], 1.0f);
  EXPECT_EQ(diag[2], 1.0f);
  std::string text;
  _KmPhysKineticProps::MassToString(&none, text);
  EXPECT_EQ(text, "none");
}
