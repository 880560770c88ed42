// The `Input` and `Gamepad` script classes and the events table on a client state after
// the core registration, with the process-wide input state as the `Input` global.
#include "Core/Script/Tests/LuaCoreFixture.h"
#include "Core/UI/InputLua.h"
#include "Core/UI/Tests/EventTestUtil.h"

namespace ke::test {
namespace {

// Runs Lua snippets against the process-wide input state and checks what the script classes
// return, print or log. Input arrives as SDL events pushed into SDL's queue, as script injections,
// or by direct calls on the state; Frame then moves queued and injected events into the state, so
// most queries follow a Frame. The tests share that one state, so SetUp has to empty it before
// each of them. The gamepad tests attach SDL virtual joysticks, whose device events take the same
// path through the event layer.
class InputLuaTest : public LuaCoreTest
{
protected:
  static void SetUpTestSuite()
  {
    LuaCoreTest::SetUpTestSuite();
    InstallInputScriptClasses();
  }
  void SetUp() override
  {
    EnsureSdl();
    // Throws away what an earlier test left in SDL's queue, such as device events, so that the
    // first Frame sees only this test's input.
    Drain();
    LuaCoreTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be asked
    // for here before L() is used.
    if (HasFatalFailure()) return;
    // The process-wide state carries what earlier tests left: release it all.
    Input& in = Input::Get();
    // ClearInjected may queue releases for injected keys still held, so a frame is run right after
    // it to process them.
    in.ClearInjected();
    in.BeginFrame();
    in.RewindEvents();
    while (InputEvent* ie = in.NextEvent()) in.ProcessEvent(ie->event);
    // Closed while the map still reaches them: a script can keep a pad object longer than its map
    // entry lives.
    for (auto& [id, pad] : in.mGamepads) pad->Close();
    in.mGamepads.clear();
    in.mActiveGamepad = -1;
    in.mVRControllers = {};
    // A second frame start, so that the releases just processed do not count as this frame's
    // releases in the test.
    in.BeginFrame();
    // Tests that shut the gate leave it shut, so it is opened here.
    in.SetAllowGameInput(true);
    in.SetWindowSize(800, 600);
    if (mIsClient) {
      lb::Push(L(), Input::Shared());
      lua_setglobal(L(), "Input");
    }
  }
  // The marker is global. Left set, it would let a shut gate hide queries in later tests, even if
  // a test stopped before its own reset.
  void TearDown() override { SetGameCallbackMarker(0); }
  Input& in = Input::Get();
};

TEST_F(InputLuaTest, InjectedKeyReachesTheGameNextFrame)
{
  EXPECT_EQ(Check("Input:Key('W') == false"), "");
  EXPECT_EQ(Eval("Input:InjectKey('W', true)"), "<none>");
  EXPECT_EQ(Check("Input:Key('W') == false"), ""); // one frame later
  // Run with toGame false on purpose: Frame gives synthetic events game focus anyway, so the
  // injected key still arrives.
  Frame(in, false);
  // 26 is the scancode of W, so the name and the number must reach the same key.
  EXPECT_EQ(Check("Input:Key('W') and Input:KeyDown(26) and Input:Key(26)"), "");
  EXPECT_EQ(Check("#Input:GetEvents() == 1 and Input:GetEvents()[1].event == 'KeyDown' and "
                  "Input:GetEvents()[1].key == 'W' and Input:GetEvents()[1].gameFocused"),
            "");
  Eval("Input:InjectKey('W', false)");
  Frame(in);
  EXPECT_EQ(Check("Input:KeyUp('W') and not Input:Key('W')"), "");
}

TEST_F(InputLuaTest, InjectKeyWhileGatedPrintsTheNotice)
{
  Eval("printed = {}; print = function(s) printed[#printed + 1] = s end");
  Eval("Input:SetAllowGameInput(false)");
  Eval("Input:InjectKey('W', true)");
  Eval("Input:InjectKey('W', false)");
  // Two injections but one line: the release prints nothing.
  EXPECT_EQ(Eval("return #printed"), "1");
  EXPECT_EQ(Eval("return printed[1]"),
            "Input:InjectKey('W'): game input is GATED (edit control, SetAllowGameInput=false) - this key will NOT "
            "reach game scripts. Call Input:SetAllowGameInput(true) first and restore it to false after.");
  // The notice does not stop the injection; both events are queued.
  EXPECT_EQ(in.mInjectedEvents.size(), 2u);
}

TEST_F(InputLuaTest, GatedQueriesInsideGameCallbacks)
{
  Push(Key(true, SDL_SCANCODE_SPACE));
  SDL_Event motion = Sdl(SDL_MOUSEMOTION);
  motion.motion.x = 200;
  motion.motion.y = 300;
  motion.motion.xrel = 5;
  Push(motion);
  Frame(in);
  // The gate is shut after the frame was processed, so the values are already in the state and the
  // queries can only hide them, as the last check shows.
  Eval("Input:SetAllowGameInput(false)");
  SetGameCallbackMarker(kGameCallbackRunning);
  // Presses, wheel and movement read as nothing, but the mouse position stays readable behind the
  // gate.
  EXPECT_EQ(Check("not Input:KeyDown('Space') and Input:MouseWheel() == 0 and Input:MouseMove().x == 0 and "
                  "#Input:KeyCombosDown() == 0 and Input:MousePos().x == 200"),
            "");
  SetGameCallbackMarker(0);
  EXPECT_EQ(Check("Input:KeyDown('Space') and Input:MouseMove().x == 5"), "");
}

TEST_F(InputLuaTest, WheelInjectionAndClear)
{
  Eval("Input:InjectMouseWheel(-3)");
  // The amount is split into single steps, one event each, so a large amount uses up the injection
  // limit.
  EXPECT_EQ(in.mInjectedEvents.size(), 3u);
  Eval("Input:InjectMouseWheel(0)");
  EXPECT_EQ(in.mInjectedEvents.size(), 3u);
  Frame(in);
  EXPECT_EQ(Eval("return Input:MouseWheel()"), "-3");
  Eval("Input:InjectMouseButton(1, true)");
  Eval("Input:ClearInjected()");
  // The press was still pending and never held, so it is dropped and no release takes its place.
  EXPECT_TRUE(in.mInjectedEvents.empty());
  Eval("Input:InjectMousePos(0.5, 0.25)");
  Frame(in);
  // Injected positions are fractions: 0.5 * 800 = 400 and 0.25 * 600 = 150.
  EXPECT_EQ(Check("Input:MousePos().x == 400 and Input:MousePos().y == 150 and Input:MousePosPerc().x == 0.5"), "");
}

TEST_F(InputLuaTest, InjectionIsBounded)
{
  EXPECT_NE(Error("Input:InjectMouseWheel(1000000000000000)").find("Input:InjectMouseWheel: amount 1000000000000000 is "
                                                          "outside -4096..4096"),
            std::string::npos);
  // The smallest integer has no positive counterpart, so a range check that negates the amount
  // first would overflow.
  EXPECT_NE(Error("Input:InjectMouseWheel(math.mininteger)").find("is outside"), std::string::npos);
  EXPECT_TRUE(in.mInjectedEvents.empty());
  Eval("for i = 1, 5000 do Input:InjectKey('A', i % 2 == 1) end");
  // Of 5000 calls the first 4096 fill the queue; the rest are dropped with a log line, not a
  // script error.
  EXPECT_EQ(in.mInjectedEvents.size(), Input::kMaxInjectedEvents);
  EXPECT_TRUE(LoggedContaining("more than 4096 injected events this frame"));
  Frame(in);
  Eval("Input:InjectKey('B', true)");
  // The frame took the queue, so there is room again: the limit counts per frame.
  EXPECT_EQ(in.mInjectedEvents.size(), 1u);
}

TEST_F(InputLuaTest, KeyNamesAndCombos)
{
  Push(Key(true, SDL_SCANCODE_LCTRL));
  Frame(in);
  Push(Key(true, SDL_SCANCODE_S));
  Frame(in);
  // Left Ctrl is held, yet 'Right Ctrl' matches: combinations do not tell the two sides apart.
  EXPECT_EQ(Check("Input:KeyComboDown('Ctrl', 'S') and Input:KeyCombo('Right Ctrl', 'S') and Input:CtrlKey()"), "");
  EXPECT_EQ(Check("Input:KeyCombosDown()[1] == 'Ctrl + S'"), "");
  Push(Button(true, 1, 10, 10));
  Frame(in);
  // Mouse buttons join the held set, and a combination must match that set exactly, so Ctrl + S no
  // longer does.
  EXPECT_EQ(Check("not Input:KeyComboDown('Ctrl', 'S') and Input:Key('MouseButton1') and Input:MouseButton(1)"), "");
  EXPECT_EQ(Check("not Input:Key('MouseButton-1')"), "");
  EXPECT_NE(Error("Input:Key()").find("sol: no matching function call"), std::string::npos);
}

TEST_F(InputLuaTest, EventsTableEntries)
{
  // The last two values are the right and bottom edges, so the viewport is 400 x 300. The click at
  // x = 50 lies at 50 - 100 = -50, or -50 / 400 = -0.125 of its width.
  in.SetViewportRect(100, 0, 500, 300);
  Push(Button(true, 1, 50, 30)); // left of the viewport
  SDL_Event wheel = Sdl(SDL_MOUSEWHEEL);
  wheel.wheel.preciseX = 1.0f; // horizontal only: no entry
  Push(wheel);
  wheel.wheel.preciseX = 0.0f;
  wheel.wheel.preciseY = 1.0f;
  wheel.wheel.y = 1;
  // A flipped wheel has its sign turned for scripts: y = 1 is listed as -1.
  wheel.wheel.direction = SDL_MOUSEWHEEL_FLIPPED;
  Push(wheel);
  SDL_Event text = Sdl(SDL_TEXTINPUT);
  std::strcpy(text.text.text, "x");
  Push(text);
  Frame(in, false); // the studio's UI took them
  EXPECT_EQ(Eval("return #Input:GetEvents()"), "0");
  // Four events were pushed, but the horizontal wheel and the text give no entry. Passing true
  // also lists events the game did not get.
  EXPECT_EQ(Check("#Input:GetEvents(true) == 2"), "");
  EXPECT_EQ(Check("(function() local e = Input:GetEvents(true)[1]; return e.event == 'MouseButtonDown' and "
                  "e.button == 1 and e.pos.x == -50 and e.percPos.x < 0 and e.gameFocused == false end)()"),
            "");
  EXPECT_EQ(Check("Input:GetEvents(true)[2].wheel == -1"), "");

  // Mapped and raw axis values, and VR entries after the frame's events.
  Event axis = MakeEvent(ev::kGamepadAxisMotion);
  axis.gaxis.axis = 4;
  axis.gaxis.value = -100;
  in.HandleEvent(axis);
  Event raw = MakeEvent(ev::kJoystickAxisMotion);
  raw.jaxis.value = -32768;
  in.HandleEvent(raw);
  // Type 12 is no known controller event: its entry keeps the side, has no event name, and is
  // logged.
  VRControllerEvent odd = VRControllerEvent::WithButton(1, 12, 0);
  VREvent vr;
  vr.controller = odd;
  in.mVREvents.push_back(vr);
  // Put in front of the odd one, so the VR entries are 5 and 6, after two input entries and two
  // axis entries.
  in.mVREvents.insert(in.mVREvents.begin(), VREvent{});
  EXPECT_EQ(Check("(function() local e = Input:GetEvents(true); return e[3].event == 'GamepadMappedAxis' and "
                  "e[3].value == 0 and e[4].value == -1 and e[5].event == 'VRControllerAdded' and "
                  "e[6].side == 1 and e[6].event == nil end)()"),
            "");
  EXPECT_TRUE(LoggedContaining("vr controller event=12 not handled"));
}

TEST_F(InputLuaTest, VRMembersAndHands)
{
  VRControllerState s;
  s.valid = 1;
  s.controllerPose.world.position = {1, 2, 3};
  // VRControllerPos reads the matrix (x = 4), while VRControllerTransform reads the position field
  // (y = 2); the differing values show which source is used.
  s.controllerPose.world.matrix[12] = 4;
  s.controllerPose.world.matrix[5] = 2; // second row: the pointing axis, negated
  s.indexTrigger = 0.25f;
  in.UpdateVR(0, s);
  EXPECT_EQ(Check("Input:VRIsControllerValid(0) and Input:VRIndexTrigger(0) == 0.25 and "
                  "Input:VRControllerPos(0).x == 4 and Input:VRControllerDir(0).y == -1"),
            "");
  EXPECT_EQ(Check("(function() local p, q = Input:VRControllerTransform(0, Space.World); return p.y == 2 end)()"), "");
  // An index without a controller gives a zero position and the identity rotation, not an error.
  EXPECT_EQ(Check("(function() local p, q = Input:VRControllerTransform(5, 1); return p.x == 0 and q.w == 1 end)()"),
            "");
  EXPECT_EQ(Check("not Input:VRButton(2, VRControllerButton.A) and not Input:VRIsControllerValid(-1)"), "");
}

TEST_F(InputLuaTest, DocumentationRecords)
{
  const auto& list = LuaDocClass::ClassList();
  const LuaDocClass* input = nullptr;
  const LuaDocClass* pad = nullptr;
  for (const auto& c : list) {
    if (c.name == "Input") input = &c;
    if (c.name == "Gamepad") pad = &c;
  }
  ASSERT_TRUE(input && pad);
  // Exact counts: documenting another function changes the number here, and inserting one before
  // index 52 also moves the record checked below.
  EXPECT_EQ(input->functions.size(), 56u);
  EXPECT_EQ(pad->functions.size(), 20u);
  EXPECT_EQ(input->functions[52].returns, (std::vector<std::string>{"posLocal : Vec3", "rotLocal : Quat"}));
}

class InputLuaServerTest : public InputLuaTest
{
protected:
  // Set in the constructor because SetUp, which runs later, reads it to decide whether to make the
  // `Input` global.
  InputLuaServerTest() { mIsClient = false; }
};

// Every member Input and Gamepad bind is documented and every documented one is bound,
// on both sides.
TEST_F(InputLuaTest, EveryBoundMemberIsDocumented)
{
  EXPECT_EQ(CheckBindingDocs(L()), std::vector<std::string>{});
}
TEST_F(InputLuaServerTest, EveryBoundMemberIsDocumented)
{
  EXPECT_EQ(CheckBindingDocs(L()), std::vector<std::string>{});
}

TEST_F(InputLuaServerTest, ServerHasGamepadButNoInput)
{
  EXPECT_EQ(Check("Input == nil and Gamepad ~= nil"), "");
  bool documented = false;
  for (const auto& c : LuaDocClass::ClassList()) documented |= c.name == "Input";
  EXPECT_TRUE(documented);
}

// --- Gamepads through the event layer: SDL's virtual joysticks ------------------------

class VirtualPad
{
public:
  explicit VirtualPad(bool gamepad)
  {
    SDL_VirtualJoystickDesc d;
    std::memset(&d, 0, sizeof(d));
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = gamepad ? SDL_JOYSTICK_TYPE_GAMECONTROLLER : SDL_JOYSTICK_TYPE_UNKNOWN;
    d.naxes = 6;
    d.nbuttons = gamepad ? SDL_CONTROLLER_BUTTON_MAX : 8;
    d.nhats = 1;
    d.vendor_id = 0x28DE;
    d.product_id = 0x1234;
    d.name = gamepad ? "Test Pad" : "Test Stick";
    // Returns a device index, negative on failure. The index can shift as devices come and go, so
    // the stick is tracked by its instance id.
    mIndex = SDL_JoystickAttachVirtualEx(&d);
    if (mIndex >= 0) mJoy = SDL_JoystickOpen(mIndex);
  }
  ~VirtualPad() { Detach(); }
  void Detach()
  {
    if (mJoy) {
      const SDL_JoystickID id = SDL_JoystickInstanceID(mJoy);
      SDL_JoystickClose(mJoy);
      // Makes a second Detach, from the destructor, do nothing.
      mJoy = nullptr;
      for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) SDL_JoystickDetachVirtual(i);
    }
  }
  int64_t Id() const { return mJoy ? SDL_JoystickInstanceID(mJoy) : -1; }
  SDL_Joystick* mJoy = nullptr;
  int mIndex = -1;
};

TEST_F(InputLuaTest, VirtualGamepadThroughTheEventLayer)
{
  VirtualPad pad(true);
  ASSERT_NE(pad.mJoy, nullptr) << SDL_GetError();
  Frame(in);
  // Kept in a local because Id() gives -1 once the pad is detached.
  const int64_t id = pad.Id();
  ASSERT_TRUE(in.mGamepads.count(id)) << "joystick-added event with the instance id";
  lua_pushinteger(L(), id);
  lua_setglobal(L(), "padId");
  EXPECT_EQ(Check("(function() local n = 0; for k, v in pairs(Input:Gamepads()) do n = n + 1; "
                  "assert(k == padId and v:Id() == padId) end; return n == 1 end)()"),
            "");
  // Rumble calls the device cannot serve give -1 and -3, distinct from the -2 of an unplugged pad;
  // axis and hat indices out of range read 0.
  EXPECT_EQ(Check("(function() local g = Input:Gamepads()[padId]; return g:IsMapped() and g:Name() == 'Test Pad' "
                  "and g:Type() == 'standard' and g:ButtonLabel(GamepadButton.South) == 'A' and "
                  "g:ButtonLabel(GamepadButton.Start) == '' and g:VendorId() == 0x28DE and g:ProductId() == 0x1234 "
                  "and #g:Guid() == 32 and g:Guid() == string.lower(g:Guid()) and g:RumbleTriggers(1, 1, 10) == -3 "
                  "and g:Rumble(1, 1, 10) == -1 and g:Axis(16) == 0 and g:Hat(4) == 0 and g:MappedAxis(6) == 0 end)()"),
            "");

  SDL_JoystickSetVirtualButton(pad.mJoy, SDL_CONTROLLER_BUTTON_A, SDL_PRESSED);
  SDL_JoystickSetVirtualAxis(pad.mJoy, SDL_CONTROLLER_AXIS_LEFTX, 32767);
  SDL_JoystickSetVirtualHat(pad.mJoy, 0, SDL_HAT_UP);
  // The virtual setters only store values; this update turns them into events for Frame to drain.
  SDL_JoystickUpdate();
  Frame(in);
  EXPECT_EQ(Check("(function() local g = Input:GetActiveGamepad(); return g:Id() == padId and "
                  "g:MappedButtonDown(GamepadButton.South) and g:MappedButton(0) and g:ButtonDown(0) and "
                  "g:MappedAxis(GamepadAxis.LeftX) == 1 and g:Axis(0) == 1 and g:Hat(0) == 1 end)()"),
            "");
  // A frame without new input ends the "down" state while the button stays held.
  Frame(in);
  EXPECT_EQ(Check("(function() local g = Input:GetActiveGamepad(); return not g:MappedButtonDown(0) and "
                  "g:MappedButton(0) end)()"),
            "");

  // Unplugged: the object a script kept reports -2.
  Eval("keptPad = Input:GetActiveGamepad()");
  pad.Detach();
  Frame(in);
  EXPECT_FALSE(in.mGamepads.count(id));
  EXPECT_EQ(Check("keptPad:Rumble(1, 1, 10) == -2 and keptPad:RumbleTriggers(1, 1, 1) == -2"), "");
}

TEST_F(InputLuaTest, UnmappedJoystick)
{
  // Without the controller type the stick gets no mapping, so only its raw buttons answer and the
  // mapped queries stay false.
  VirtualPad stick(false);
  ASSERT_NE(stick.mJoy, nullptr) << SDL_GetError();
  Frame(in);
  const int64_t id = stick.Id();
  ASSERT_TRUE(in.mGamepads.count(id));
  SDL_JoystickSetVirtualButton(stick.mJoy, 2, SDL_PRESSED);
  SDL_JoystickUpdate();
  Frame(in);
  EXPECT_EQ(Check("(function() local g = Input:GetActiveGamepad(); return not g:IsMapped() and g:Type() == '' and "
                  "g:ButtonLabel(0) == '' and g:Name() == 'Test Stick' and g:ButtonDown(2) and "
                  "not g:MappedButton(0) end)()"),
            "");
}

} // namespace
} // namespace ke::test
