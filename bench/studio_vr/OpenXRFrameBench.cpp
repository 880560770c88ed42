// The OpenXR device's frame (UpdateFrame, two view cycles, SubmitFrame) against its peer:
// a plain loop of the same OpenXR calls through the same loader to the same runtime (the
// test runtime, behind a manifest in a temporary folder), on the GL backend's headless
// context. Both sides must end their frames with one projection layer of two views before
// a ratio is reported.
#include "Core/Math/Frustum.h"
#include "Render/Backend/OpenGL/BackendGL.h"
#include "Render/PreRender/PreRender.h"
#include "Studio/VR/OpenXR.h"
#include "FakeXrScript.h"

// Must stand before openxr_platform.h, which declares its OpenGL parts, among them the extension
// name the plain peer asks for, only when this is defined.
#define XR_USE_GRAPHICS_API_OPENGL 1
#include <openxr/openxr_platform.h>

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace ke;
using namespace ke::studio;

// What both benchmarks need around them: the GL backend, the test runtime and its manifest. Each
// benchmark declares it first, so it is destroyed last, after the device or handles that depend on
// it.
struct Environment
{
  std::unique_ptr<render::BackendBase> backend;
  // Points into the loaded library, so it is valid only until the dlclose in the destructor.
  FakeXrScript* script = nullptr;
  void* library = nullptr;
  fs::path dir;

  // Has to succeed before the device or an OpenXR instance is created, since both depend on the
  // backend and environment variables set here. After a false return script may still be null, and
  // the callers leave without touching it.
  bool Start()
  {
    render::RenderDeviceSettings s;
    s.deviceKind = render::BackendType::GL;
    backend = render::CreateBackendGL(s);
    if (!backend) return false;
    SetVRRenderBackend(backend.get());
    render::PreRender::Get().ConnectBackend(*backend);
    // The process id keeps two benchmark processes running at once from sharing a manifest.
    dir = fs::temp_directory_path() / ("ke_xr_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // The stream is a temporary, so the file is written and closed at the end of this statement,
    // before XR_RUNTIME_JSON directs the loader to it.
    std::ofstream(dir / "runtime.json") << "{\"file_format_version\": \"1.0.0\", \"runtime\": {\"name\": \"bench\", "
                                           "\"library_path\": \""
                                        << KE_FAKE_XR_RUNTIME << "\"}}\n";
    ::setenv("XR_RUNTIME_JSON", (dir / "runtime.json").c_str(), 1);
    ::setenv("XR_LOADER_DEBUG", "none", 1);
    // Opens the same path the manifest names. dlopen gives one copy of a library per process, so
    // the script reached here is the one the loader's runtime uses. This handle also keeps the
    // library mapped after the loader lets go of it.
    library = dlopen(KE_FAKE_XR_RUNTIME, RTLD_NOW | RTLD_LOCAL);
    if (!library) return false;
    // The script is state of the library and may hold what an earlier benchmark left, such as its
    // session states, so it is set back to defaults right after it is found.
    script = reinterpret_cast<FakeXrScript* (*)()>(dlsym(library, "FakeXr_Script"))();
    *script = FakeXrScript();
    return true;
  }
  // The runtime's records grow with every call; each side starts from an empty record.
  void ClearRecords()
  {
    // clear alone would keep the capacity of the longest record; shrink_to_fit asks for that
    // memory back.
    script->calls.clear();
    script->calls.shrink_to_fit();
    script->endFrameLayerCounts.clear();
    script->projectionSwapchains.clear();
    script->projectionImageIndices.clear();
    script->projectionLayerFlags.clear();
    script->endFrameLayerTypes.clear();
  }
  // Looks at the last recorded frame alone: one layer, with one swap chain entry for each of its
  // two views. The empty tests come first because back() on an empty vector is undefined. After
  // ClearRecords this is false until another frame has ended.
  bool EndedOneProjectionOfTwoViews() const
  {
    return !script->endFrameLayerCounts.empty() && script->endFrameLayerCounts.back() == 1 &&
           !script->projectionSwapchains.empty() && script->projectionSwapchains.back().size() == 2;
  }
  // PreRender and the VR code were both given the backend, so they let go of it before it is
  // freed. The library may be null when Start returned early.
  ~Environment()
  {
    render::PreRender::Get().Disconnect();
    SetVRRenderBackend(nullptr);
    backend.reset();
    if (library) dlclose(library);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void BM_OpenXRDeviceFrame(benchmark::State& state)
{
  Environment env;
  if (!env.Start()) {
    // SkipWithError only marks the run as failed; it does not leave the function, hence the
    // return.
    state.SkipWithError("no GL context or test runtime");
    return;
  }
  // Created after Start, so that the backend and runtime are in place, and destroyed before env
  // for the same reason.
  OpenXR device;
  if (!device.IsInitialized()) {
    state.SkipWithError("the device did not initialise");
    return;
  }
  // An OpenXR session may begin only after the runtime reports READY. The script supplies that
  // state, for the device to meet during the warm-up frames.
  env.script->sessionStates = {XR_SESSION_STATE_READY};
  CameraState camera;
  // One frame in the order the device is used: UpdateFrame, then view and commit for each eye,
  // then SubmitFrame. DoNotOptimize keeps the unused target lookup from being removed.
  auto frame = [&] {
    device.UpdateFrame(camera, 1.0f);
    for (uint32_t eye = 0; eye < 2; ++eye) {
      device.UpdateView(eye);
      benchmark::DoNotOptimize(device.GetSwapChainTarget(eye));
      device.Commit(eye);
    }
    device.SubmitFrame();
  };
  for (int i = 0; i < 10; ++i) frame(); // warm-up: swap chains and records made
  env.ClearRecords();
  for (auto _ : state) {
    frame();
    // Bounds the runtime's record during long runs; the clearing itself is kept out of the
    // measured time.
    if (env.script->calls.size() > 100000) {
      state.PauseTiming();
      env.ClearRecords();
      state.ResumeTiming();
    }
  }
  if (!env.EndedOneProjectionOfTwoViews()) state.SkipWithError("the device's frames ended without their layer");
}
BENCHMARK(BM_OpenXRDeviceFrame);

// The peer: the same calls made directly through the loader.
void BM_PlainOpenXRFrame(benchmark::State& state)
{
  Environment env;
  if (!env.Start()) {
    state.SkipWithError("no GL context or test runtime");
    return;
  }
  const char* extensions[] = {XR_KHR_OPENGL_ENABLE_EXTENSION_NAME};
  // OpenXR structures carry their own type, which must be set before the call. The braces zero the
  // rest, so next is null and unset options are 0. The same pattern is used for the structures
  // below.
  XrInstanceCreateInfo ici{};
  ici.type = XR_TYPE_INSTANCE_CREATE_INFO;
  // Copies at most size - 1 characters into a zeroed array, so the terminator is always there.
  std::strncpy(ici.applicationInfo.applicationName, "bench", XR_MAX_APPLICATION_NAME_SIZE - 1);
  ici.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 34);
  ici.enabledExtensionCount = 1;
  ici.enabledExtensionNames = extensions;
  XrInstance instance = XR_NULL_HANDLE;
  XrSystemGetInfo systemInfo{};
  systemInfo.type = XR_TYPE_SYSTEM_GET_INFO;
  systemInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId system = XR_NULL_SYSTEM_ID;
  XrSessionCreateInfo sessionInfo{};
  sessionInfo.type = XR_TYPE_SESSION_CREATE_INFO;
  XrSession session = XR_NULL_HANDLE;
  // The order matters: the system query needs the instance, and || skips it when creating the
  // instance failed.
  if (XR_FAILED(xrCreateInstance(&ici, &instance)) || XR_FAILED(xrGetSystem(instance, &systemInfo, &system))) {
    state.SkipWithError("no instance");
    return;
  }
  sessionInfo.systemId = system;
  xrCreateSession(instance, &sessionInfo, &session);
  XrReferenceSpaceCreateInfo spaceInfo{};
  spaceInfo.type = XR_TYPE_REFERENCE_SPACE_CREATE_INFO;
  spaceInfo.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  // The zeroed pose has no offset; w = 1 makes the orientation the identity quaternion, as all
  // zeros would be no valid rotation.
  spaceInfo.poseInReferenceSpace.orientation.w = 1;
  XrSpace space = XR_NULL_HANDLE;
  xrCreateReferenceSpace(session, &spaceInfo, &space);
  // One swap chain per eye, indexed by eye in the frame below.
  XrSwapchain chains[2] = {};
  for (XrSwapchain& chain : chains) {
    XrSwapchainCreateInfo info{};
    info.type = XR_TYPE_SWAPCHAIN_CREATE_INFO;
    info.usageFlags = XR_SWAPCHAIN_USAGE_COLOR_ATTACHMENT_BIT | XR_SWAPCHAIN_USAGE_SAMPLED_BIT;
    info.format = 0x8C43;
    info.sampleCount = 1;
    // The image rectangle of each projection view repeats this 64 by 48 size; change both
    // together.
    info.width = 64;
    info.height = 48;
    info.faceCount = 1;
    info.arraySize = 1;
    info.mipCount = 1;
    xrCreateSwapchain(session, &info, &chain);
  }
  // The device's action set: the same number of actions of each kind, the same queries.
  XrActionSetCreateInfo setInfo{};
  setInfo.type = XR_TYPE_ACTION_SET_CREATE_INFO;
  std::strncpy(setInfo.actionSetName, "moving_around", XR_MAX_ACTION_SET_NAME_SIZE - 1);
  std::strncpy(setInfo.localizedActionSetName, "Moving around", XR_MAX_LOCALIZED_ACTION_SET_NAME_SIZE - 1);
  XrActionSet actionSet = XR_NULL_HANDLE;
  xrCreateActionSet(instance, &setInfo, &actionSet);
  // Filled before the first action is made, because the lambda below passes this array as the
  // subaction paths.
  XrPath hands[2] = {};
  xrStringToPath(instance, "/user/hand/left", &hands[0]);
  xrStringToPath(instance, "/user/hand/right", &hands[1]);
  // With both set, one action serves two hands and is read for one hand at a time through its
  // subaction path. Otherwise the action has no subaction paths and is read with XR_NULL_PATH.
  auto action = [&](const char* name, XrActionType type, bool both) {
    XrActionCreateInfo info{};
    info.type = XR_TYPE_ACTION_CREATE_INFO;
    std::strncpy(info.actionName, name, XR_MAX_ACTION_NAME_SIZE - 1);
    std::strncpy(info.localizedActionName, name, XR_MAX_LOCALIZED_ACTION_NAME_SIZE - 1);
    info.actionType = type;
    info.countSubactionPaths = both ? 2 : 0;
    info.subactionPaths = both ? hands : nullptr;
    XrAction a = XR_NULL_HANDLE;
    xrCreateAction(actionSet, &info, &a);
    return a;
  };
  const XrAction grab = action("grab_object", XR_ACTION_TYPE_FLOAT_INPUT, true);
  const XrAction handPose = action("hand_pose", XR_ACTION_TYPE_POSE_INPUT, true);
  const XrAction pointerPose = action("pointer_pose", XR_ACTION_TYPE_POSE_INPUT, true);
  std::vector<XrAction> vectors, floats, booleans;
  for (const char* n : {"move_camera", "rotate_camera", "trackpad_left", "trackpad_right"})
    vectors.push_back(action(n, XR_ACTION_TYPE_VECTOR2F_INPUT, false));
  for (const char* n : {"grip_left", "grip_right"}) floats.push_back(action(n, XR_ACTION_TYPE_FLOAT_INPUT, false));
  for (const char* n : {"thumb_stick_click_left", "a_button_left", "b_button_left", "menu_click_left",
                        "shoulder_click_left", "thumb_stick_click_right", "a_button_right", "b_button_right",
                        "menu_click_right", "shoulder_click_right", "quit_session"})
    booleans.push_back(action(n, XR_ACTION_TYPE_BOOLEAN_INPUT, false));
  // Index 0 is the hand pose on the left, 1 the hand pose on the right, 2 and 3 the pointer pose
  // left and right: i < 2 picks the action, i % 2 the hand.
  XrSpace actionSpaces[4] = {};
  for (int i = 0; i < 4; ++i) {
    XrActionSpaceCreateInfo info{};
    info.type = XR_TYPE_ACTION_SPACE_CREATE_INFO;
    info.action = i < 2 ? handPose : pointerPose;
    info.subactionPath = hands[i % 2];
    info.poseInActionSpace.orientation.w = 1;
    xrCreateActionSpace(session, &info, &actionSpaces[i]);
  }
  XrSessionActionSetsAttachInfo attach{};
  attach.type = XR_TYPE_SESSION_ACTION_SETS_ATTACH_INFO;
  attach.countActionSets = 1;
  attach.actionSets = &actionSet;
  // Attaching freezes the action set, so all actions have to exist by now. Without it the session
  // could not sync them.
  xrAttachSessionActionSets(session, &attach);

  XrSessionBeginInfo begin{};
  begin.type = XR_TYPE_SESSION_BEGIN_INFO;
  begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
  xrBeginSession(session, &begin);

  // These outlive the frames and are refilled in place, so the frame lambda allocates nothing
  // itself. layers keeps the address of layer, whose fields are set shortly before each
  // xrEndFrame.
  std::vector<XrView> views(2, XrView{});
  std::vector<XrCompositionLayerProjectionView> projectionViews(2, XrCompositionLayerProjectionView{});
  XrCompositionLayerProjection layer{};
  const XrCompositionLayerBaseHeader* layers[1] = {reinterpret_cast<const XrCompositionLayerBaseHeader*>(&layer)};
  auto frame = [&] {
    XrEventDataBuffer event{};
    // A successful poll overwrites the type with that of the event, so it is set again before the
    // next poll. An empty queue answers XR_EVENT_UNAVAILABLE, which is also a success code; that
    // is why the loop compares with XR_SUCCESS.
    event.type = XR_TYPE_EVENT_DATA_BUFFER;
    while (xrPollEvent(instance, &event) == XR_SUCCESS) event.type = XR_TYPE_EVENT_DATA_BUFFER;
    // XR_NULL_PATH here activates the set for all its subaction paths, so both hands are synced at
    // once.
    XrActiveActionSet active{actionSet, XR_NULL_PATH};
    XrActionsSyncInfo sync{};
    sync.type = XR_TYPE_ACTIONS_SYNC_INFO;
    sync.countActiveActionSets = 1;
    sync.activeActionSets = &active;
    // The state queries below read the snapshot this call takes, so it has to come first.
    xrSyncActions(session, &sync);
    XrActionStateGetInfo get{};
    get.type = XR_TYPE_ACTION_STATE_GET_INFO;
    // Three queries per hand, six in all. The states are thrown away; the calls are what is
    // measured.
    for (int h = 0; h < 2; ++h) {
      get.subactionPath = hands[h];
      XrActionStateFloat f{};
      f.type = XR_TYPE_ACTION_STATE_FLOAT;
      get.action = grab;
      xrGetActionStateFloat(session, &get, &f);
      XrActionStatePose p{};
      p.type = XR_TYPE_ACTION_STATE_POSE;
      get.action = handPose;
      xrGetActionStatePose(session, &get, &p);
      get.action = pointerPose;
      xrGetActionStatePose(session, &get, &p);
    }
    // get still names the right hand from the loop above. The remaining actions were made without
    // subaction paths, and asking for one they do not declare is an error.
    get.subactionPath = XR_NULL_PATH;
    for (XrAction a : vectors) {
      XrActionStateVector2f v{};
      v.type = XR_TYPE_ACTION_STATE_VECTOR2F;
      get.action = a;
      xrGetActionStateVector2f(session, &get, &v);
    }
    for (XrAction a : floats) {
      XrActionStateFloat f{};
      f.type = XR_TYPE_ACTION_STATE_FLOAT;
      get.action = a;
      xrGetActionStateFloat(session, &get, &f);
    }
    for (XrAction a : booleans) {
      XrActionStateBoolean b{};
      b.type = XR_TYPE_ACTION_STATE_BOOLEAN;
      get.action = a;
      xrGetActionStateBoolean(session, &get, &b);
    }
    XrFrameWaitInfo waitInfo{};
    waitInfo.type = XR_TYPE_FRAME_WAIT_INFO;
    XrFrameState frameState{};
    frameState.type = XR_TYPE_FRAME_STATE;
    // OpenXR wants wait, begin and end in this order for each frame. The predicted display time
    // from the wait is used for the views, the action spaces and the frame end, so all describe
    // the same moment.
    xrWaitFrame(session, &waitInfo, &frameState);
    XrFrameBeginInfo beginInfo{};
    beginInfo.type = XR_TYPE_FRAME_BEGIN_INFO;
    xrBeginFrame(session, &beginInfo);
    XrViewLocateInfo locate{};
    locate.type = XR_TYPE_VIEW_LOCATE_INFO;
    locate.viewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
    locate.displayTime = frameState.predictedDisplayTime;
    locate.space = space;
    XrViewState viewState{};
    viewState.type = XR_TYPE_VIEW_STATE;
    uint32_t located = 0;
    // The runtime writes into these elements and needs their type set beforehand.
    for (XrView& v : views) v.type = XR_TYPE_VIEW;
    xrLocateViews(session, &locate, &viewState, 2, &located, views.data());
    // Acquire, wait and release for each eye, with nothing drawn between. The release must precede
    // xrEndFrame, because the layer refers to the last released image.
    for (uint32_t eye = 0; eye < 2; ++eye) {
      uint32_t index = 0;
      XrSwapchainImageAcquireInfo acquire{};
      acquire.type = XR_TYPE_SWAPCHAIN_IMAGE_ACQUIRE_INFO;
      xrAcquireSwapchainImage(chains[eye], &acquire, &index);
      XrSwapchainImageWaitInfo wait{};
      wait.type = XR_TYPE_SWAPCHAIN_IMAGE_WAIT_INFO;
      wait.timeout = XR_INFINITE_DURATION;
      xrWaitSwapchainImage(chains[eye], &wait);
      XrSwapchainImageReleaseInfo release{};
      release.type = XR_TYPE_SWAPCHAIN_IMAGE_RELEASE_INFO;
      xrReleaseSwapchainImage(chains[eye], &release);
      XrCompositionLayerProjectionView& pv = projectionViews[eye];
      pv.type = XR_TYPE_COMPOSITION_LAYER_PROJECTION_VIEW;
      // Passes on the pose and field of view just located, so the layer describes the eye as it
      // was predicted for this display time.
      pv.pose = views[eye].pose;
      pv.fov = views[eye].fov;
      pv.subImage.swapchain = chains[eye];
      pv.subImage.imageRect.extent = {64, 48};
    }
    // With these four, a frame makes at least 39 calls: one poll, one sync, 23 state queries,
    // three for wait, begin and views, six for the swap chains, four here and the end. If each is
    // recorded, the record passes 100000 after 2565 frames.
    for (XrSpace actionSpace : actionSpaces) {
      XrSpaceLocation location{};
      location.type = XR_TYPE_SPACE_LOCATION;
      xrLocateSpace(actionSpace, space, frameState.predictedDisplayTime, &location);
    }
    layer.type = XR_TYPE_COMPOSITION_LAYER_PROJECTION;
    layer.space = space;
    layer.viewCount = 2;
    layer.views = projectionViews.data();
    XrFrameEndInfo end{};
    end.type = XR_TYPE_FRAME_END_INFO;
    end.displayTime = frameState.predictedDisplayTime;
    end.environmentBlendMode = XR_ENVIRONMENT_BLEND_MODE_OPAQUE;
    end.layerCount = 1;
    end.layers = layers;
    xrEndFrame(session, &end);
  };
  // The same ten warm-up frames and cleared record as on the device's side, so both loops start
  // alike.
  for (int i = 0; i < 10; ++i) frame();
  env.ClearRecords();
  for (auto _ : state) {
    frame();
    if (env.script->calls.size() > 100000) {
      state.PauseTiming();
      env.ClearRecords();
      state.ResumeTiming();
    }
  }
  // Read before the teardown, so the answer rests on the measured frames alone. The handles then
  // go children first: swap chains and space, session, instance.
  const bool same = env.EndedOneProjectionOfTwoViews();
  for (XrSwapchain chain : chains) xrDestroySwapchain(chain);
  xrDestroySpace(space);
  xrDestroySession(session);
  xrDestroyInstance(instance);
  if (!same) state.SkipWithError("the plain frames ended without their layer");
}
BENCHMARK(BM_PlainOpenXRFrame);

} // namespace
