// The event layer and the input state, driven by SDL2 events pushed into SDL's queue.
#include "Core/Log/KELog.h"
#include "Core/UI/Tests/EventTestUtil.h"

#include <cmath>

namespace ke::test {
namespace {

// Checks the translation of SDL2 events into engine records, then the input state built from them.
// Most tests push SDL events, run Frame and read the queries or the per-frame lists; the cancelled
// finger and the VR tests call the state directly and, where needed, process the resulting events
// themselves. Each test has its own Input, so held keys do not leak between tests, but SDL's queue
// and the game callback marker are shared by the whole process.
class InputTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    EnsureSdl();
    Drain(); // nothing left over from an earlier test
    // Positions given as fractions, such as touches, are scaled by this size.
    in.SetWindowSize(800, 600);
  }
  Input in;
};

TEST_F(InputTest, EventLayerTranslatesSdl2Events)
{
  EXPECT_FALSE(platform::IsTextInputActive()); // off until a text field asks for it
  SDL_Event text = Sdl(SDL_TEXTINPUT);
  std::strcpy(text.text.text, "h\xC3\xA9");
  Push(text);
  SDL_Event drop = Sdl(SDL_DROPFILE);
  drop.drop.file = SDL_strdup("/tmp/dropped file.png"); // the receiver frees it
  Push(drop);
  SDL_Event resized = Sdl(SDL_WINDOWEVENT);
  resized.window.event = SDL_WINDOWEVENT_RESIZED;
  resized.window.data1 = 640;
  Push(resized);
  SDL_Event sized = Sdl(SDL_WINDOWEVENT);
  sized.window.event = SDL_WINDOWEVENT_SIZE_CHANGED;
  sized.window.data1 = 640;
  sized.window.data2 = 480;
  Push(sized);
  SDL_Event wheel = Sdl(SDL_MOUSEWHEEL);
  wheel.wheel.y = 2;
  wheel.wheel.preciseY = 2.0f;
  wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  Push(wheel);

  const std::vector<PlatformEvent> got = Drain();
  ASSERT_EQ(got.size(), 4u); // SDL2's "resized" twin is dropped
  EXPECT_EQ(got[0].event.type, ev::kTextInput);
  EXPECT_EQ(got[0].text, "h\xC3\xA9");
  // The record owns its text and leaves the raw pointer null, so moving a record cannot leave a
  // stale pointer. Pointed() returns a copy aimed at the record's string, valid only while that
  // record lives unchanged.
  EXPECT_EQ(got[0].event.text.text, nullptr);
  const Event pointed = got[0].Pointed();
  EXPECT_EQ(pointed.text.text, got[0].text.c_str());
  EXPECT_EQ(got[1].event.type, ev::kDropFile);
  EXPECT_EQ(got[1].text, "/tmp/dropped file.png");
  EXPECT_EQ(got[2].event.type, ev::kWindowResized);
  EXPECT_EQ(got[2].event.window.data1, 640);
  EXPECT_EQ(got[2].event.window.data2, 480);
  EXPECT_EQ(got[3].event.type, ev::kMouseWheel);
  // The event layer passes the flipped flag on and leaves the sign alone; the turning happens
  // later.
  EXPECT_EQ(got[3].event.wheel.integer_y, 2);
  EXPECT_EQ(got[3].event.wheel.direction, ev::kWheelFlipped);
}

TEST_F(InputTest, PlatformEventTextLimitsAndCost)
{
  std::string longText(kMaxEventTextBytes, 'a');
  Event e = MakeEvent(ev::kDropFile);
  e.drop.data = longText.c_str();
  PlatformEvent r;
  // The limit is inclusive: exactly kMaxEventTextBytes is accepted, and one byte more is refused
  // below.
  EXPECT_TRUE(MakePlatformEvent(r, e, false));
  EXPECT_EQ(r.text.size(), kMaxEventTextBytes);
  EXPECT_EQ(r.Cost(), r.text.capacity() + 1 + 16);
  longText.push_back('b');
  e.drop.data = longText.c_str();
  EXPECT_FALSE(MakePlatformEvent(r, e, false));

  Event quiet = MakeEvent(ev::kKeyDown);
  ASSERT_TRUE(MakePlatformEvent(r, quiet, false));
  // The same record is reused. By the sum above 32 is 15 + 1 + 16, so the long text's buffer must
  // be gone, not merely emptied, or its capacity would still count.
  EXPECT_EQ(r.Cost(), 32u);
}

TEST_F(InputTest, KeyRepeatPressesOnceAndGivesOneEntry)
{
  Push(Key(true, SDL_SCANCODE_A));
  Frame(in);
  EXPECT_TRUE(in.KeyDown(SDL_SCANCODE_A));
  Push(Key(true, SDL_SCANCODE_A, true));
  Push(Key(true, SDL_SCANCODE_A, true));
  Frame(in);
  // Repeats keep the key held but are no new press.
  EXPECT_FALSE(in.KeyDown(SDL_SCANCODE_A));
  EXPECT_TRUE(in.Key(SDL_SCANCODE_A));
  Push(Key(false, SDL_SCANCODE_A));
  Frame(in);
  EXPECT_TRUE(in.KeyUp(SDL_SCANCODE_A));
  EXPECT_FALSE(in.Key(SDL_SCANCODE_A));
}

// A tap inside one frame went down and up in it but is not held: Key reads the held set only.
TEST_F(InputTest, AKeyPressedAndReleasedInOneFrameIsNotHeld)
{
  Push(Key(true, SDL_SCANCODE_A));
  Push(Key(false, SDL_SCANCODE_A));
  Frame(in);
  EXPECT_TRUE(in.KeyDown(SDL_SCANCODE_A));
  EXPECT_TRUE(in.KeyUp(SDL_SCANCODE_A));
  EXPECT_FALSE(in.Key(SDL_SCANCODE_A));
}

TEST_F(InputTest, ReleaseAllAppendsReleasesOnce)
{
  Push(Key(true, SDL_SCANCODE_W));
  Push(Button(true, 1, 10, 20));
  SDL_Event motion = Sdl(SDL_MOUSEMOTION);
  motion.motion.x = 30;
  motion.motion.y = 40;
  Push(motion);
  Frame(in);
  // Counted first because the releases are appended behind the frame's own events, the key's
  // before the button's.
  const size_t before = in.mFrameEvents.size();
  in.ReleaseAll();
  ASSERT_EQ(in.mFrameEvents.size(), before + 2);
  const Event& keyUp = in.mFrameEvents[before]->event;
  EXPECT_EQ(keyUp.type, ev::kKeyUp);
  EXPECT_EQ(keyUp.key.scancode, static_cast<uint32_t>(SDL_SCANCODE_W));
  const Event& buttonUp = in.mFrameEvents[before + 1]->event;
  EXPECT_EQ(buttonUp.type, ev::kMouseButtonUp);
  // The release carries the last mouse position, not the 10 where the button went down.
  EXPECT_EQ(buttonUp.button.x, 30.0f); // followed the motion
  // The first releases have not been processed yet, so ReleaseAll must itself remember what it
  // released or it would append them twice.
  in.ReleaseAll();
  EXPECT_EQ(in.mFrameEvents.size(), before + 2);
}

TEST_F(InputTest, MouseStateAndWheel)
{
  Push(Button(true, 3, 100, 50));
  SDL_Event wheel = Sdl(SDL_MOUSEWHEEL);
  wheel.wheel.y = -1;
  wheel.wheel.preciseY = -1.0f;
  Push(wheel);
  Push(wheel);
  Frame(in);
  EXPECT_TRUE(in.MouseButtonDown(3));
  EXPECT_TRUE(in.MouseButton(3));
  // Mouse buttons share the key code space above kMouseCodeBase, so Key answers for them too.
  EXPECT_TRUE(in.Key(Input::kMouseCodeBase + 3));
  EXPECT_FALSE(in.MouseButton(9)); // beyond the buttons seen
  // Wheel steps add up within a frame, -1 twice, and start again from 0 in the next.
  EXPECT_EQ(in.MouseWheel(), -2);
  EXPECT_EQ(in.mMousePos.x, 100.0f);
  Frame(in);
  EXPECT_FALSE(in.MouseButtonDown(3));
  EXPECT_TRUE(in.MouseButton(3));
  EXPECT_EQ(in.MouseWheel(), 0);
}

TEST_F(InputTest, TouchAndTwoFingerGesture)
{
  auto finger = [](uint32_t type, int64_t id, float x, float y) {
    SDL_Event e = Sdl(type);
    e.tfinger.fingerId = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
  };
  Push(finger(SDL_FINGERDOWN, 1, 0.4f, 0.5f));
  Push(finger(SDL_FINGERDOWN, 2, 0.6f, 0.5f));
  Frame(in);
  EXPECT_EQ(in.mFingerCount, 2);
  EXPECT_EQ(in.mUIMousePos.x, 480); // the finger acts as the left button at 0.6 * 800
  // It gives finger 2 a starting point. The fingers then go from 0.2 apart to 0.25 and 0.3, so the
  // pinch adds up to 0.1.
  Push(finger(SDL_FINGERMOTION, 2, 0.6f, 0.5f)); // first sample: nothing added
  Push(finger(SDL_FINGERMOTION, 1, 0.35f, 0.5f));
  Push(finger(SDL_FINGERMOTION, 2, 0.65f, 0.5f));
  Frame(in);
  EXPECT_NEAR(in.mGesturePinch, 0.1f, 1e-5f);
  // A cancelled finger is a finger-up.
  Event cancel = MakeEvent(ev::kFingerCanceled);
  cancel.tfinger.fingerID = 2;
  // A new frame empties the event list, so the cancel is its only entry.
  in.BeginFrame();
  in.HandleEvent(cancel);
  ASSERT_EQ(in.mFrameEvents.size(), 1u);
  EXPECT_EQ(in.mFrameEvents[0]->event.type, ev::kFingerUp);
  // HandleEvent only lists the event; the finger count changes when it is processed, which Frame
  // would otherwise do.
  in.ProcessEvent(in.mFrameEvents[0]->event);
  EXPECT_EQ(in.mFingerCount, 1);
  EXPECT_TRUE(in.mFingersUpThisFrame.count(2));
}

TEST_F(InputTest, GateHidesGameQueriesOnlyDuringGameCallbacks)
{
  Push(Key(true, SDL_SCANCODE_SPACE));
  SDL_Event wheel = Sdl(SDL_MOUSEWHEEL);
  wheel.wheel.y = 1;
  Push(wheel);
  Frame(in);
  // Shutting the gate does not erase the frame's state: the wheel reads 1 again once the marker is
  // cleared.
  in.SetAllowGameInput(false);
  EXPECT_TRUE(in.KeyDown(SDL_SCANCODE_SPACE)); // the UI's and the editor's queries
  SetGameCallbackMarker(kGameCallbackRunning);
  EXPECT_FALSE(in.KeyDown(SDL_SCANCODE_SPACE));
  EXPECT_EQ(in.MouseWheel(), 0);
  EXPECT_TRUE(in.KeyCombosDown().empty());
  SetGameCallbackMarker(0);
  EXPECT_EQ(in.MouseWheel(), 1);
}

TEST_F(InputTest, AxisConversions)
{
  // Half deflection with a dead zone of 0.2, rescaled: (0.5 - 0.2) / 0.8 = 0.375. Below, -6000 is
  // about -0.18 and falls inside the zone.
  EXPECT_NEAR(Gamepad::RawAxisValue(16383), 0.375f, 1e-3f);
  EXPECT_EQ(Gamepad::RawAxisValue(-6000), 0.0f);
  // The negative side reaches one step further than 32767, and the result must still end exactly
  // at -1.
  EXPECT_EQ(Gamepad::RawAxisValue(-32768), -1.0f);
  // Axis 4 has no negative half, so a small negative reading becomes 0.
  EXPECT_EQ(Gamepad::MappedAxisValue(4, -100), 0.0f);
  EXPECT_EQ(Gamepad::MappedAxisValue(0, -32768), -1.0f);
  EXPECT_EQ(Gamepad::MappedAxisValue(1, 32767), 1.0f);
}

TEST_F(InputTest, MappedStickDeadZone)
{
  Gamepad g(1);
  struct Case
  {
    int64_t stick;
    float x, y;
    // Null takes the default of 0.15, applied to the stick's length: (0.3, 0.4) is 0.5 long, (0.5
    // - 0.15) / 0.85 = 0.412, giving (0.247, 0.329). A value of -1 acts as 0 and leaves the stick
    // unchanged.
    const float* dz;
    float ex, ey;
  };
  const float two = 2.0f, minus = -1.0f;
  const Case cases[] = {
    {0, 0.6f, 0.8f, nullptr, 0.6f, 0.8f},       {0, 0.3f, 0.4f, nullptr, 0.247f, 0.329f},
    {0, 0.1f, 0.0f, nullptr, 0.0f, 0.0f},       {0, 0.3f, 0.4f, &two, 0.0f, 0.0f}, // 2 -> 0.95
    {0, 0.3f, 0.4f, &minus, 0.3f, 0.4f},        {7, 0.3f, 0.4f, &minus, 0.0f, 0.0f}, // stick 7: right
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.stick << " " << c.x << "," << c.y);
    // Only the left stick is deflected, so a case that reads the right one must give zero.
    g.mMappedAxes = {c.x, c.y, 0, 0, 0, 0};
    const TVector2<float> v = g.MappedStick(c.stick, c.dz);
    EXPECT_NEAR(v.x, c.ex, 1e-3f);
    EXPECT_NEAR(v.y, c.ey, 1e-3f);
  }
}

TEST_F(InputTest, ViewportFallsBackToWindow)
{
  // Left and right edge are both 100, so the width is 0 and the whole window is used instead.
  in.SetViewportRect(100, 50, 100, 300);
  EXPECT_EQ(in.mViewportOrigin.x, 0);
  EXPECT_EQ(in.mViewportSize.x, 800);
  // Edges again, so the size is 400 x 200: (300 - 100) / 400 and (150 - 50) / 200 both give 0.5.
  in.SetViewportRect(100, 50, 500, 250);
  in.mMousePos = {300, 150};
  const TVector2<float> p = in.ToViewportPos();
  EXPECT_FLOAT_EQ(p.x, 0.5f);
  EXPECT_FLOAT_EQ(p.y, 0.5f);
}

// --- Keyboard shortcuts and key names -----------------------------------------------

TEST_F(InputTest, KeyCombinationTexts)
{
  struct Case
  {
    std::vector<SDL_Scancode> held;
    SDL_Scancode key;
    const char* combo; // null: none recorded
  };
  // Modifiers are written in a fixed order, Alt, Ctrl, Shift, without their side and whatever the
  // order of pressing. A modifier alone records nothing, and neither does a key pressed while
  // another plain key is held.
  const Case cases[] = {
    {{SDL_SCANCODE_LCTRL, SDL_SCANCODE_RSHIFT}, SDL_SCANCODE_S, "Ctrl + Shift + S"},
    {{SDL_SCANCODE_LSHIFT, SDL_SCANCODE_RALT, SDL_SCANCODE_LCTRL}, SDL_SCANCODE_F5, "Alt + Ctrl + Shift + F5"},
    {{}, SDL_SCANCODE_LCTRL, nullptr},
    {{SDL_SCANCODE_B}, SDL_SCANCODE_A, nullptr},
    {{}, SDL_SCANCODE_A, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.combo ? c.combo : "(none)");
    // A new state per case, or keys held by the case before would join the combination.
    Input fresh;
    for (SDL_Scancode h : c.held) Push(Key(true, h));
    // The held keys get a frame of their own, so a combination they record, such as plain B, is
    // gone before the tested key goes down.
    Frame(fresh);
    Push(Key(true, c.key));
    Frame(fresh);
    if (c.combo) {
      ASSERT_EQ(fresh.mKeyCombos.size(), 1u);
      EXPECT_EQ(fresh.mKeyCombos[0], c.combo);
      EXPECT_EQ(KELog::GetText("UI/Last Keyboard Shortcut Pressed"), c.combo);
    } else {
      EXPECT_TRUE(fresh.mKeyCombos.empty());
    }
    // A held key's repeat records nothing more.
    Push(Key(true, c.key, true));
    Frame(fresh);
    EXPECT_TRUE(fresh.mKeyCombos.empty());
  }
}

TEST_F(InputTest, MouseButtonCombinationUsesGameKeys)
{
  Push(Key(true, SDL_SCANCODE_LSHIFT));
  Frame(in);
  Push(Button(true, 3, 0, 0));
  Frame(in);
  ASSERT_EQ(in.mKeyCombos.size(), 1u);
  EXPECT_EQ(in.mKeyCombos[0], "Shift + MouseButton3");
}

TEST_F(InputTest, KeyNamesAndCodes)
{
  // Right-hand modifier names give the left-hand codes: "Right Alt" is 226, the left Alt. Mouse
  // buttons are 512 plus the number, and 0 stands for a name that is not known.
  struct Case
  {
    const char* name;
    uint16_t code;
  };
  const Case cases[] = {
    {"LeftCtrl", 224}, {"Right Alt", 226},    {"Right Shift", 225},  {"MouseButton2", 514},
    {"MouseButton-1", 0}, {"Return", 40},     {"A", 4},              {"NoSuchKey", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Input::KeyCodeFromName(c.name), c.code) << c.name;
  EXPECT_EQ(Input::KeyName(4), "A");
  EXPECT_EQ(Input::KeyName(515), "MouseButton3");
}

TEST_F(InputTest, ComboTests)
{
  Push(Key(true, SDL_SCANCODE_A));
  Frame(in);
  EXPECT_TRUE(in.KeyCombo("A"));
  EXPECT_TRUE(in.KeyComboDown("A"));
  Frame(in);
  EXPECT_TRUE(in.KeyComboDown("A")); // every frame while A alone is held
  Push(Key(true, SDL_SCANCODE_B));
  Frame(in);
  // The held keys must match exactly, so B being held as well ends the match.
  EXPECT_FALSE(in.KeyCombo("A"));
  EXPECT_TRUE(in.KeyComboDown("A", "B"));
  // KeyComboDown wants the key pressed last as its final argument; the ones before it may come in
  // any order, as "B", "A", "C" shows. KeyCombo ignores order altogether.
  EXPECT_FALSE(in.KeyComboDown("B", "A"));
  Push(Key(true, SDL_SCANCODE_C));
  Frame(in);
  EXPECT_TRUE(in.KeyComboDown("B", "A", "C"));
  EXPECT_TRUE(in.KeyCombo("C", "B", "A"));
  Push(Key(true, SDL_SCANCODE_D));
  Frame(in);
  EXPECT_TRUE(in.KeyComboDown("A", "B", "C", "D"));
}

TEST_F(InputTest, InjectedEventsAreGameOnly)
{
  Event down = MakeEvent(ev::kKeyDown);
  down.key.scancode = SDL_SCANCODE_F11;
  down.key.key = SDLK_F11;
  in.InjectEvent(down);
  Frame(in, /*toGame=*/false);
  ASSERT_EQ(in.mFrameEvents.size(), 1u);
  EXPECT_EQ(in.mFrameEvents[0]->synthetic, 1);
  EXPECT_EQ(in.mFrameEvents[0]->gameFocused, 1);
  EXPECT_TRUE(in.KeyDown(SDL_SCANCODE_F11));        // the game sees it
  EXPECT_TRUE(in.mKeyCombos.empty());               // no studio shortcut
  EXPECT_TRUE(in.mUIKeysHeld.empty());
  EXPECT_TRUE(in.mUIKeysPressed.empty());
  // ClearInjected drops what is pending and releases what is held.
  in.InjectEvent(down);
  // F11 is still held from the processed frame, so the pending press is dropped and one release is
  // queued.
  in.ClearInjected();
  ASSERT_EQ(in.mInjectedEvents.size(), 1u);
  EXPECT_EQ(in.mInjectedEvents[0]->event.type, ev::kKeyUp);
}

// --- VR controllers -----------------------------------------------------------------

TEST_F(InputTest, VRControllerBecomingValid)
{
  in.BeginFrame();
  VRControllerState s;
  s.valid = 1;
  s.indexTrigger = 0.5f;
  s.thumbstick = {0.3f, 0.0f};
  s.buttons = 1; // A
  in.UpdateVR(0, s);
  std::vector<uint32_t> types;
  for (const VREvent& e : in.mVREvents) types.push_back(e.controller.type);
  // The order is checked too: the controller is announced (0) before its values, and the button
  // press (2) comes last.
  EXPECT_EQ(types, (std::vector<uint32_t>{0, 4, 5, 8, 6, 2}));
  EXPECT_TRUE(in.VRButtonDown(0, 1));
  // There is no side 2; the query answers false instead of reading past the controllers.
  EXPECT_FALSE(in.VRButton(2, 1));
  // Below 0.01 no trigger event; the Trigger button follows the previous update's value.
  in.BeginFrame();
  // The trigger is now under the limit, but the last update had 0.5, so its button press arrives
  // one update late.
  s.indexTrigger = 0.005f;
  in.UpdateVR(0, s);
  bool trigger = false, triggerButton = false;
  for (const VREvent& e : in.mVREvents) {
    trigger |= e.controller.type == 8;
    triggerButton |= e.controller.type == 2 && e.controller.button == 32;
  }
  EXPECT_FALSE(trigger);
  EXPECT_TRUE(triggerButton);
  EXPECT_FALSE(in.VRButtonDown(0, 1));
  EXPECT_TRUE(in.VRButton(0, 1));
}

TEST_F(InputTest, RightIndexTriggerIsTheLeftMouseButton)
{
  VRControllerState s;
  s.valid = 1;
  // One pull of the trigger: 0.9 presses, 0.5 keeps the button held, and 0.05 releases it.
  const struct
  {
    float trigger;
    bool held;
  } steps[] = {{0.9f, true}, {0.5f, true}, {0.05f, false}};
  int downs = 0;
  for (const auto& step : steps) {
    in.BeginFrame();
    s.indexTrigger = step.trigger;
    in.UpdateVR(1, s);
    for (const auto& ie : in.mFrameEvents) {
      downs += ie->event.type == ev::kMouseButtonDown;
      // UpdateVR only appends mouse events to the frame's list; the held buttons change when these
      // are processed.
      in.ProcessEvent(ie->event);
    }
    // The list of held buttons grows with the buttons seen, so its size is tested before indexing.
    EXPECT_EQ(in.mMouseButtonsHeld.size() > 1 && in.mMouseButtonsHeld[1], step.held) << step.trigger;
  }
  // Three updates, one press: holding the trigger must not click again.
  EXPECT_EQ(downs, 1);
}

TEST_F(InputTest, VRHeadsetEvents)
{
  VRHeadsetState h;
  h.valid = 1;
  in.UpdateVRHeadset(h);
  in.UpdateVREyeGaze(h);
  // The headset turning valid gives Added before its first Pose, and the eye gaze events follow
  // because that update is called second.
  ASSERT_EQ(in.mVREvents.size(), 4u);
  EXPECT_EQ(in.mVREvents[0].kind, VREvent::Headset);
  EXPECT_EQ(in.mVREvents[0].headset.type, VRHeadsetEvent::Added);
  EXPECT_EQ(in.mVREvents[1].headset.type, VRHeadsetEvent::Pose);
  EXPECT_EQ(in.mVREvents[2].kind, VREvent::EyeGaze);
}

} // namespace
} // namespace ke::test
