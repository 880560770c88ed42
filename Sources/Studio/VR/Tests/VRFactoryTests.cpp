/*
 * Checks how VR devices are made by class name, which signals and log lines go with their creation
 * and destruction, and what the base class answers by default. Devices come from factories
 * registered under test names, and the tests delete what CreateInstance gives them. The signals
 * are shared by the whole program, so a receiver that refers to a test's locals has to disconnect
 * before they go out of scope. The Euler conversions and the device watch, which follows the same
 * signals, are covered as well.
 */
#include "Studio/VR/Tests/ScriptedVR.h"

#include "Core/Math/EulerAngles.h"
#include "Core/Tests/LogCapture.h"
#include "Studio/VR/VR.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ke::studio {
namespace {

using vrtest::ScriptedVR;

TEST(VRFactory, UnknownNamesLogAndGiveNull)
{
  // Names are compared byte for byte: the built-in "OpenVR" does not answer "openvr".
  for (const char* name : {"openvr", "", "OpenVR ", "OCULUSVR"}) {
    SCOPED_TRACE(name);
    ke::test::LogCapture log;
    int created = 0;
    auto c = VR::OnCreated.Connect([&](VR*) { ++created; });
    EXPECT_EQ(VR::CreateInstance(name), nullptr);
    VR::OnCreated.Disconnect(c);
    EXPECT_EQ(created, 0);
    const auto texts = log.Texts();
    // This has to stop the test on a mismatch, because the next checks index both texts.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], fmt::format("creating VR, class name {}", name));
    EXPECT_EQ(texts[1], fmt::format("{} is not a registered VR type", name));
  }
  EXPECT_TRUE(VR::IsClassRegistered("OpenVR"));
  EXPECT_TRUE(VR::IsClassRegistered("OculusVR"));
}

// The last valid registration of a name wins. Registering an empty factory logs one line and
// leaves the earlier one in place, as the device created afterwards shows by raising second from 0
// to 1.
TEST(VRFactory, SecondRegistrationKeepsTheSecondFactoryAndEmptyOnesAreRefused)
{
  int first = 0, second = 0;
  VR::RegisterClass("TestTwice", [&] { ++first; return static_cast<VR*>(new ScriptedVR); });
  VR::RegisterClass("TestTwice", [&] { ++second; return static_cast<VR*>(new ScriptedVR); });
  {
    ke::test::LogCapture log;
    VR::RegisterClass("TestTwice", VR::Factory());
    EXPECT_EQ(log.Texts().size(), 1u);
  }
  VR* device = VR::CreateInstance("TestTwice");
  ASSERT_NE(device, nullptr);
  delete device;
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

// A device that fails to start is still announced and returned, and the caller has to delete it. A
// factory that returns null is not announced, so the list holds one entry, although both cases log
// the same failure line.
TEST(VRFactory, FailedDeviceIsAnnouncedAndLogged)
{
  VR::RegisterClass("TestFailing", [] { return static_cast<VR*>(new ScriptedVR(false)); });
  VR::RegisterClass("TestNull", [] { return static_cast<VR*>(nullptr); });
  ke::test::LogCapture log;
  std::vector<bool> announced;
  // The receiver uses the device without a null check, which relies on null never being announced.
  auto c = VR::OnCreated.Connect([&](VR* d) { announced.push_back(d->IsInitialized()); });
  VR* failed = VR::CreateInstance("TestFailing");
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->IsInitialized());
  delete failed;
  EXPECT_EQ(VR::CreateInstance("TestNull"), nullptr);
  VR::OnCreated.Disconnect(c);
  EXPECT_EQ(announced, std::vector<bool>{false});
  EXPECT_EQ(log.Texts(), (std::vector<std::string>{"creating VR, class name TestFailing",
                                                   "creating VR failed, class name TestFailing",
                                                   "creating VR, class name TestNull",
                                                   "creating VR failed, class name TestNull"}));
}

TEST(VRFactory, DestroyedComesAfterTheDevicesTeardownAndReceiversMayLeave)
{
  std::vector<std::string> order;
  // The receiver needs its own connection to leave, but Connect returns that only after taking the
  // lambda. Capturing the variable by reference lets the lambda read the value assigned later.
  TSignal<>::Connection self = 0;
  self = VR::OnDestroyed.Connect([&] {
    order.push_back("OnDestroyed");
    VR::OnDestroyed.Disconnect(self); // leaving during the emit is allowed
  });
  auto other = VR::OnDestroyed.Connect([&] { order.push_back("second"); });
  delete new ScriptedVR(true, &order);
  delete new ScriptedVR(true, &order);
  VR::OnDestroyed.Disconnect(other);
  // The signal comes after the derived destructor has run. The first receiver leaves during the
  // first emit, yet second is still called in that emit, and the second deletion reaches second
  // alone.
  EXPECT_EQ(order, (std::vector<std::string>{"~ScriptedVR", "OnDestroyed", "second", "~ScriptedVR", "second"}));
}

TEST(VRFactory, DefaultsOfTheBase)
{
  ScriptedVR d;
  // ScriptedVR does not override the three functions called through this reference, so the answers
  // come from the base class.
  const VR& base = d;
  EXPECT_EQ(base.GetReservedPairA(), std::make_pair(0, -1));
  EXPECT_EQ(base.GetReservedPairB(), std::make_pair(0, -1));
  EXPECT_FALSE(base.KeepsContextInBackground());
  const VRPose& pose = VR::DefaultPose();
  EXPECT_FALSE(pose.valid);
  EXPECT_TRUE(pose.matrix.IsIdentity());
  EXPECT_EQ(pose.rotation.w, 1.0f);
}

// The camera conversions the devices use, against their closed formulas.
TEST(VRFactory, EulerConversionsMatchTheirFormulas)
{
  const EulerPose in{{30.0f, -20.0f, 10.0f}, {1.0f, 2.0f, 3.0f}};
  const TMatrix4<float> m = MakeTransformFromEulerDeg(in);
  // Converts radians to degrees, since atan2 answers in radians and the pose holds degrees.
  const float k = 180.0f / 3.14159265f;
  const float yaw = std::atan2(m(2, 0), m(2, 2));
  // The square root is never negative, so the pitch lies between -90 and 90 degrees. The input of
  // -20 is inside that range and can come back unchanged.
  const float pitch = std::atan2(-m(2, 1), std::sqrt(m(0, 1) * m(0, 1) + m(1, 1) * m(1, 1)));
  // Roll is measured after yaw has been taken out, so yaw must be computed first.
  const float roll =
      std::atan2(std::sin(yaw) * m(1, 2) - std::cos(yaw) * m(1, 0), std::cos(yaw) * m(0, 0) - std::sin(yaw) * m(0, 2));
  const EulerPose out = GetEulerDegAndPosFromMatrix(m);
  EXPECT_NEAR(out.angles.x, yaw * k, 1e-3f);
  EXPECT_NEAR(out.angles.y, pitch * k, 1e-3f);
  EXPECT_NEAR(out.angles.z, roll * k, 1e-3f);
  // The checks above compare two ways of reading the same matrix; these compare with the input, so
  // an error shared by both ways would still show.
  EXPECT_NEAR(out.angles.x, 30.0f, 1e-3f);
  EXPECT_NEAR(out.angles.y, -20.0f, 1e-3f);
  EXPECT_NEAR(out.angles.z, 10.0f, 1e-3f);
  EXPECT_EQ(out.position.y, 2.0f);
  EXPECT_EQ(m(3, 2), 3.0f);
}

} // namespace
} // namespace ke::studio

namespace ke::studio {
namespace {

// The watch learns of devices through the creation signal, which is also sent for those that
// failed to start, so it has to test IsInitialized itself. Deleting the device it holds must set
// its slot back to null.
TEST(VRDeviceWatch, KeepsOnlyInitialisedDevicesAndForgetsDestroyedOnes)
{
  VR::RegisterClass("WatchGood", [] { return static_cast<VR*>(new vrtest::ScriptedVR(true)); });
  VR::RegisterClass("WatchBad", [] { return static_cast<VR*>(new vrtest::ScriptedVR(false)); });
  VRDeviceWatch watch;
  VR* bad = VR::CreateInstance("WatchBad");
  EXPECT_EQ(watch.Device(), nullptr); // a slot that kept it would hold a device destroyed at once
  delete bad;
  VR* good = VR::CreateInstance("WatchGood");
  EXPECT_EQ(watch.Device(), good);
  delete good;
  EXPECT_EQ(watch.Device(), nullptr);
  {
    VRDeviceWatch gone;
  }
  // The signal is shared by all tests in the program, so this count also relies on the other tests
  // having disconnected their receivers.
  EXPECT_EQ(VR::OnCreated.Count(), 1u); // only the live watch is still connected
}

} // namespace
} // namespace ke::studio
