// What the OpenXR device's files share: the platform defines for the GL binding, the
// process-wide state of the one device, the loaded extension functions and the checked-call
// helpers.
#pragma once

#define XR_USE_PLATFORM_XLIB 1
#define XR_USE_GRAPHICS_API_OPENGL 1
#include <GL/glx.h>
#include <X11/Xlib.h>
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include "Core/Log/Log.h"
#include "Studio/VR/OpenXR.h"

#include <cstring>
#include <string>

// XR_META_headset_id is newer than the packaged headers: the part the device chains.
#define KE_XR_META_HEADSET_ID_EXTENSION_NAME "XR_META_headset_id"
inline constexpr XrStructureType kXrTypeSystemHeadsetIdPropertiesMeta = XrStructureType(1000245000);
struct KeXrSystemHeadsetIdPropertiesMETA
{
  XrStructureType type;
  void* next;
  uint8_t id[16];
};

namespace ke::studio::openxr {

inline constexpr uint32_t kRenderDeviceTypeGL = 3;
// Two-call counts are bounded by the capacity passed and never above this.
inline constexpr uint32_t kMaxEnumerated = 256;

struct DeviceState
{
  uint32_t renderDeviceType = 0;
  XrSystemId systemId = XR_NULL_SYSTEM_ID;
  bool debugUtils = false;
  PFN_xrGetOpenGLGraphicsRequirementsKHR getOpenGLGraphicsRequirements = nullptr;
  PFN_xrCreateDebugUtilsMessengerEXT createDebugUtilsMessenger = nullptr;
  PFN_xrDestroyDebugUtilsMessengerEXT destroyDebugUtilsMessenger = nullptr;
  PFN_xrCreatePassthroughFB createPassthrough = nullptr;
  PFN_xrDestroyPassthroughFB destroyPassthrough = nullptr;
  PFN_xrPassthroughStartFB passthroughStart = nullptr;
  PFN_xrPassthroughPauseFB passthroughPause = nullptr;
  PFN_xrCreatePassthroughLayerFB createPassthroughLayer = nullptr;
  PFN_xrDestroyPassthroughLayerFB destroyPassthroughLayer = nullptr;
  PFN_xrPassthroughLayerPauseFB passthroughLayerPause = nullptr;
  PFN_xrPassthroughLayerResumeFB passthroughLayerResume = nullptr;
  PFN_xrPassthroughLayerSetStyleFB passthroughLayerSetStyle = nullptr;
  PFN_xrCreateGeometryInstanceFB createGeometryInstance = nullptr;
  PFN_xrDestroyGeometryInstanceFB destroyGeometryInstance = nullptr;
  PFN_xrGeometryInstanceSetTransformFB geometryInstanceSetTransform = nullptr;
  PFN_xrEnumerateColorSpacesFB enumerateColorSpaces = nullptr;
  PFN_xrSetColorSpaceFB setColorSpace = nullptr;

  // Actions (OpenXRActions.cpp).
  XrActionSet actionSet = XR_NULL_HANDLE;
  XrPath handPaths[2] = {XR_NULL_PATH, XR_NULL_PATH};
  XrAction grab = XR_NULL_HANDLE, handPose = XR_NULL_HANDLE, pointerPose = XR_NULL_HANDLE,
           vibrate = XR_NULL_HANDLE, quit = XR_NULL_HANDLE, menuClick[2] = {}, shoulderClick[2] = {},
           trackpad[2] = {}, moveCamera = XR_NULL_HANDLE, rotateCamera = XR_NULL_HANDLE, grip[2] = {},
           thumbClick[2] = {}, aButton[2] = {}, bButton[2] = {};
  XrSpace handSpaces[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
  XrSpace pointerSpaces[2] = {XR_NULL_HANDLE, XR_NULL_HANDLE};
  bool handPoseActive[2] = {false, false};
  bool pointerPoseActive[2] = {false, false};

  // Frame records reused every frame (OpenXRFrame.cpp).
  std::vector<XrView> views;
  std::vector<const XrCompositionLayerBaseHeader*> layers;
  XrCompositionLayerProjection projectionLayer = ke::XrMake<XrCompositionLayerProjection>(XR_TYPE_COMPOSITION_LAYER_PROJECTION);
  XrCompositionLayerPassthroughFB passthroughLayer = ke::XrMake<XrCompositionLayerPassthroughFB>(XR_TYPE_COMPOSITION_LAYER_PASSTHROUGH_FB);
};

DeviceState& State();

// "XR error: {}" for a failed call; true when the call succeeded. The macros below log with
// the caller's file, line and function.
inline bool CheckAt(const char* file, int line, const char* func, XrResult result)
{
  if (XR_SUCCEEDED(result)) return true;
  ke::Log(file, line, func, uint32_t(ke::CoreMessageLevel::Error), "XR error: {}", OpenXR::ResultName(result));
  return false;
}

// A checked call with its fixed text: "{} returns XR error: {}" or "{} passed".
inline bool CheckCallAt(const char* file, int line, const char* func, XrResult result, const char* text)
{
  if (XR_FAILED(result)) {
    ke::Log(file, line, func, uint32_t(ke::CoreMessageLevel::Error), "{} returns XR error: {}", text,
            OpenXR::ResultName(result));
    return false;
  }
  ke::Log(file, line, func, uint32_t(ke::CoreMessageLevel::Debug), "{} passed", text);
  return true;
}

#define KE_XR_CHECK(result) ::ke::studio::openxr::CheckAt(__FILE__, __LINE__, __FUNCTION__, (result))
#define KE_XR_CHECK_CALL(result, text) ::ke::studio::openxr::CheckCallAt(__FILE__, __LINE__, __FUNCTION__, (result), (text))

// Loads a group of extension functions in order; after the first failure the others are
// skipped, each logged. Answers the group's result.
struct ProcLoad
{
  const char* name;
  PFN_xrVoidFunction* slot;
};
XrResult LoadGroup(XrInstance instance, std::initializer_list<ProcLoad> group);

// A runtime string copied with a bounded length, for logging.
template <size_t N>
std::string Bounded(const char (&text)[N])
{
  return std::string(text, strnlen(text, N));
}

} // namespace ke::studio::openxr
