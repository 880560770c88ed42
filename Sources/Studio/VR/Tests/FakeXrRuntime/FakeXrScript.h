#pragma once
// The script of the test runtime: what it offers and answers, and what it recorded. The
// runtime library exports FakeXr_Script(); a test dlopens the same library the loader
// loaded and edits the one script.
#include <openxr/openxr.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

struct FakeXrScript
{
  // Offers.
  std::vector<std::string> extensions{"XR_KHR_opengl_enable"};
  std::string runtimeName = "Kelvane test runtime";
  std::vector<int64_t> swapchainFormats{0x8C43 /* GL_SRGB8_ALPHA8 */, 0x8058 /* GL_RGBA8 */};
  std::vector<XrViewConfigurationType> viewConfigurationTypes{XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO};
  uint32_t viewWidth[2] = {64, 64};
  uint32_t viewHeight[2] = {48, 48};
  uint32_t imageCount = 3;
  uint32_t zeroImageAt = UINT32_MAX; // this image's GL name is given as 0
  uint32_t colorSpaces = 3;

  // Answers.
  std::deque<XrSessionState> sessionStates; // each becomes one state-change event
  bool instanceLossAfterStates = false;      // an instance-loss event after the queued states
  XrResult beginSessionResult = XR_SUCCESS;
  XrResult swapchainFormatsResult = XR_SUCCESS; // of xrEnumerateSwapchainFormats
  bool shouldRender = true;
  XrViewStateFlags viewStateFlags = XR_VIEW_STATE_ORIENTATION_VALID_BIT | XR_VIEW_STATE_POSITION_VALID_BIT;
  XrPosef viewPoses[2] = {{{0, 0, 0, 1}, {-0.03f, 0, 0}}, {{0, 0, 0, 1}, {0.03f, 0, 0}}};
  XrFovf fovs[2] = {{-0.785398f, 0.785398f, 0.785398f, -0.785398f}, {-0.785398f, 0.785398f, 0.785398f, -0.785398f}};
  XrTime predictedDisplayTime = 1000;
  // Action states by action name, and by action name + "@" + subaction path.
  std::map<std::string, float> floats;
  std::map<std::string, XrVector2f> vectors;
  std::map<std::string, bool> booleans;
  std::map<std::string, bool> changed;
  std::map<std::string, bool> inactive; // actions reported inactive
  XrPosef spacePose{{0, 0, 0, 1}, {0, 0, 0}};
  XrSpaceLocationFlags spaceFlags = XR_SPACE_LOCATION_ORIENTATION_VALID_BIT | XR_SPACE_LOCATION_POSITION_VALID_BIT;
  bool debugMessageOnCreate = false; // the messenger is called once when made

  // Records. With records false the runtime keeps none of them (the last released images
  // aside), so that it allocates nothing per call and a caller's allocations can be counted.
  bool records = true;
  std::vector<std::string> calls;
  std::string applicationName, engineName;
  XrVersion apiVersion = 0;
  std::vector<std::string> enabledExtensions;
  std::string actionSetName;
  std::vector<std::string> actionNames;
  std::map<std::string, uint32_t> suggestedBindings; // by profile path
  std::vector<uint32_t> endFrameLayerCounts;
  std::vector<std::vector<XrStructureType>> endFrameLayerTypes;
  std::vector<XrCompositionLayerFlags> projectionLayerFlags;
  std::vector<std::vector<uint32_t>> projectionImageIndices;
  std::vector<std::vector<uint64_t>> projectionSwapchains;
  std::vector<uint32_t> swapchainArraySizes;
  std::vector<int64_t> swapchainCreateFormats;
  std::map<uint64_t, std::vector<uint8_t>> savedImages; // by swap chain, its last released image (RGBA8)
  XrHapticVibration lastHaptic{XR_TYPE_HAPTIC_VIBRATION, nullptr, 0, 0, 0};
  std::string lastHapticPath;
  uint32_t passthroughStarts = 0;
  XrPassthroughFlagsFB passthroughCreateFlags = 0;
  bool passthroughRunning = false; // the passthrough object's state, not its layer's
  uint32_t exitRequests = 0;
};

extern "C" FakeXrScript* FakeXr_Script();
