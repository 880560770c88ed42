// A small OpenXR runtime for the tests, loaded by the real OpenXR loader through a
// manifest named by XR_RUNTIME_JSON. It answers from the script (FakeXrScript.h), makes its
// swap-chain images as GL textures in the caller's context, reads each released image back
// and records every call by name.
#define XR_USE_GRAPHICS_API_OPENGL 1
#include <GL/gl.h>
#include <openxr/openxr.h>
#include <openxr/openxr_platform.h>

#include "FakeXrScript.h"

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

// The loader's negotiation records: the loader-runtime interface of the OpenXR loader
// documentation (the packaged headers do not carry them).
enum FakeXrLoaderInterfaceStructs {
  // The loader writes these numbers into structType, so the values are part of the binary
  // interface and must not be renumbered.
  kLoaderInterfaceStructUninitialized = 0,
  kLoaderInterfaceStructLoaderInfo = 1,
  kLoaderInterfaceStructApiLayerRequest = 2,
  kLoaderInterfaceStructRuntimeRequest = 3,
};
struct FakeXrNegotiateLoaderInfo
{
  // Negotiation compares this with kLoaderInterfaceStructLoaderInfo and reads none of the fields
  // after it. They still have to keep their order and types, because the loader fills the record
  // by layout.
  int32_t structType;
  uint32_t structVersion;
  size_t structSize;
  uint32_t minInterfaceVersion;
  uint32_t maxInterfaceVersion;
  XrVersion minApiVersion;
  XrVersion maxApiVersion;
};
struct FakeXrNegotiateRuntimeRequest
{
  int32_t structType;
  uint32_t structVersion;
  size_t structSize;
  // From here on the fields are answers written by xrNegotiateLoaderRuntimeInterface; the ones
  // above belong to the loader.
  uint32_t runtimeInterfaceVersion;
  XrVersion runtimeApiVersion;
  PFN_xrGetInstanceProcAddr getInstanceProcAddr;
};

namespace {

// One object holds both what a test scripts and what the runtime records. FakeXr_Script hands out
// its address, so a change made by the test shows in the next call.
FakeXrScript gScript;

// One chain's GL textures and its place in the image rotation. The runtime owns the textures from
// CreateSwapchain until DestroySwapchain.
struct Swapchain
{
  std::vector<GLuint> textures;
  uint32_t width = 0, height = 0, layers = 1;
  // The image the next acquire hands out, and the one handed out last, which the release reads
  // back.
  uint32_t next = 0, acquired = 0;
};

// The runtime's own bookkeeping, kept apart from the script that tests see. It is a single global,
// so paths, actions and handles carry over from one instance to the next.
struct Runtime
{
  std::map<std::string, XrPath> paths;
  // Reverse of the map above: a path's number is its index here. Slot 0 is taken from the start,
  // so the first real path is 1 and none collides with XR_NULL_PATH.
  std::vector<std::string> pathNames{""};
  std::map<uint64_t, std::string> actions; // handle -> name
  // Action-state keys by (action, subaction path), made once so that later reads allocate nothing.
  std::map<std::pair<uint64_t, XrPath>, std::string> actionKeys;
  std::map<uint64_t, std::unique_ptr<Swapchain>> swapchains;
  // One counter serves all handle kinds, so no two handles share a value, whatever their type, and
  // none is null.
  uint64_t nextHandle = 100;
  bool sessionStatesQueued = false;
  PFN_xrDebugUtilsMessengerCallbackEXT messenger = nullptr;
  void* messengerUser = nullptr;
} gRuntime;

void Call(const char* name)
{
  // Storing a name can allocate. A test that counts allocations can switch recording off, and the
  // calls then still work but leave no trace.
  if (gScript.records) gScript.calls.emplace_back(name);
}

template <typename T>
T NewHandle()
{
  // The handle is just the counter's value in pointer form and points to nothing; it must never be
  // dereferenced.
  return reinterpret_cast<T>(gRuntime.nextHandle++);
}

// Turns a handle back into the number that keys the maps.
uint64_t Id(const void* handle) { return reinterpret_cast<uint64_t>(handle); }

template <typename T>
XrResult TwoCall(uint32_t capacity, uint32_t* count, T* out, const std::vector<T>& values)
{
  *count = uint32_t(values.size());
  // The OpenXR two-call pattern: the count is written in all cases and the values only when they
  // fit. With three values, capacity 0 gives count 3 and success, capacity 2 gives count 3 and an
  // error with nothing copied, and capacity 3 copies them all.
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < values.size()) return XR_ERROR_SIZE_INSUFFICIENT;
  for (size_t i = 0; i < values.size(); ++i) out[i] = values[i];
  return XR_SUCCESS;
}

const std::string& PathName(XrPath path)
{
  // Static, so that an unknown path can still be answered by reference. A reference into pathNames
  // holds only until StringToPath adds another path.
  static const std::string none;
  return path < gRuntime.pathNames.size() ? gRuntime.pathNames[path] : none;
}

const std::string& ActionKey(XrAction action, XrPath subaction)
{
  // The first read of an action and hand builds the text, and later reads find it. The map does
  // not move its entries, so the returned reference stays good when others are added.
  auto [it, added] = gRuntime.actionKeys.try_emplace({Id(action), subaction});
  if (added) {
    const std::string& name = gRuntime.actions[Id(action)];
    // This is the spelling a script must use: an action "fire" is keyed "fire" without a subaction
    // path and "fire@/user/hand/left" with that one.
    it->second = subaction == XR_NULL_PATH ? name : name + "@" + PathName(subaction);
  }
  return it->second;
}

// A scripted state without adding the key: reads of unscripted actions allocate nothing.
template <typename Map>
typename Map::mapped_type Scripted(const Map& map, const std::string& key)
{
  auto it = map.find(key);
  // A missing key gives the zero value of the mapped type: false for a flag, 0 for a number.
  return it == map.end() ? typename Map::mapped_type{} : it->second;
}

// --- instance

XRAPI_ATTR XrResult XRAPI_CALL EnumerateInstanceExtensionProperties(const char*, uint32_t capacity, uint32_t* count,
                                                                    XrExtensionProperties* props)
{
  Call("xrEnumerateInstanceExtensionProperties");
  *count = uint32_t(gScript.extensions.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
  // Filled in place rather than through TwoCall, so the type and next pointer the caller set in
  // each record stay as they are.
  for (uint32_t i = 0; i < *count; ++i) {
    std::strncpy(props[i].extensionName, gScript.extensions[i].c_str(), XR_MAX_EXTENSION_NAME_SIZE - 1);
    props[i].extensionVersion = 1;
  }
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL CreateInstance(const XrInstanceCreateInfo* info, XrInstance* instance)
{
  Call("xrCreateInstance");
  gScript.applicationName = info->applicationInfo.applicationName;
  gScript.engineName = info->applicationInfo.engineName;
  gScript.apiVersion = info->applicationInfo.apiVersion;
  // Cleared first, so the list describes the latest instance and does not add up over several.
  gScript.enabledExtensions.clear();
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) gScript.enabledExtensions.emplace_back(info->enabledExtensionNames[i]);
  *instance = NewHandle<XrInstance>();
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroyInstance(XrInstance) { Call("xrDestroyInstance"); return XR_SUCCESS; }

XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProperties(XrInstance, XrInstanceProperties* props)
{
  Call("xrGetInstanceProperties");
  props->runtimeVersion = XR_MAKE_VERSION(0, 1, 2);
  std::strncpy(props->runtimeName, gScript.runtimeName.c_str(), XR_MAX_RUNTIME_NAME_SIZE - 1);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL ResultToString(XrInstance, XrResult value, char buffer[XR_MAX_RESULT_STRING_SIZE])
{
  // The text holds the number and not the enumerator's name: a value of -1 reads XR_RESULT_-1.
  std::snprintf(buffer, XR_MAX_RESULT_STRING_SIZE, "XR_RESULT_%d", int(value));
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL StructureTypeToString(XrInstance, XrStructureType value,
                                                     char buffer[XR_MAX_STRUCTURE_NAME_SIZE])
{
  std::snprintf(buffer, XR_MAX_STRUCTURE_NAME_SIZE, "XR_TYPE_%d", int(value));
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetSystem(XrInstance, const XrSystemGetInfo* info, XrSystemId* system)
{
  Call("xrGetSystem");
  // A head-mounted display is the one form factor offered. Its system id is always 1, the same id
  // that GetSystemProperties reports.
  if (info->formFactor != XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY) return XR_ERROR_FORM_FACTOR_UNSUPPORTED;
  *system = 1;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL GetSystemProperties(XrInstance, XrSystemId, XrSystemProperties* props)
{
  Call("xrGetSystemProperties");
  props->systemId = 1;
  props->vendorId = 42;
  std::strncpy(props->systemName, "Test Headset", XR_MAX_SYSTEM_NAME_SIZE - 1);
  props->graphicsProperties = {4096, 4096, 16};
  // Claims both orientation and position tracking. Whether a frame really has valid poses is
  // decided by the script's viewStateFlags.
  props->trackingProperties = {XR_TRUE, XR_TRUE};
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateViewConfigurations(XrInstance, XrSystemId, uint32_t capacity, uint32_t* count,
                                                           XrViewConfigurationType* types)
{
  Call("xrEnumerateViewConfigurations");
  // The list comes from the script, so a test can offer a runtime without the stereo
  // configuration.
  return TwoCall(capacity, count, types, gScript.viewConfigurationTypes);
}

XRAPI_ATTR XrResult XRAPI_CALL GetViewConfigurationProperties(XrInstance, XrSystemId, XrViewConfigurationType type,
                                                              XrViewConfigurationProperties* props)
{
  props->viewConfigurationType = type;
  props->fovMutable = XR_FALSE;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateViewConfigurationViews(XrInstance, XrSystemId, XrViewConfigurationType,
                                                               uint32_t capacity, uint32_t* count,
                                                               XrViewConfigurationView* views)
{
  Call("xrEnumerateViewConfigurationViews");
  std::vector<XrViewConfigurationView> list;
  // The recommended size comes from the script per eye, so the two may differ; the maximum is 4096
  // each way, with 1 sample recommended and 4 allowed. TwoCall copies whole records, so the
  // caller's type and next are overwritten here.
  for (int i = 0; i < 2; ++i)
    list.push_back({XR_TYPE_VIEW_CONFIGURATION_VIEW, nullptr, gScript.viewWidth[i], 4096, gScript.viewHeight[i], 4096,
                    1, 4});
  return TwoCall(capacity, count, views, list);
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateEnvironmentBlendModes(XrInstance, XrSystemId, XrViewConfigurationType,
                                                              uint32_t capacity, uint32_t* count,
                                                              XrEnvironmentBlendMode* modes)
{
  // Opaque is the sole mode offered, and it is the one the device passes when it ends a frame.
  return TwoCall(capacity, count, modes, std::vector<XrEnvironmentBlendMode>{XR_ENVIRONMENT_BLEND_MODE_OPAQUE});
}

XRAPI_ATTR XrResult XRAPI_CALL GetOpenGLGraphicsRequirements(XrInstance, XrSystemId, XrGraphicsRequirementsOpenGLKHR* r)
{
  Call("xrGetOpenGLGraphicsRequirementsKHR");
  // Accepts OpenGL contexts from 3.3 to 4.6.
  r->minApiVersionSupported = XR_MAKE_VERSION(3, 3, 0);
  r->maxApiVersionSupported = XR_MAKE_VERSION(4, 6, 0);
  return XR_SUCCESS;
}

// --- session

XRAPI_ATTR XrResult XRAPI_CALL CreateSession(XrInstance, const XrSessionCreateInfo*, XrSession* session)
{
  // The graphics binding in the create info is not looked at. GL work later runs in whatever
  // context is current on the calling thread.
  Call("xrCreateSession");
  *session = NewHandle<XrSession>();
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL DestroySession(XrSession) { Call("xrDestroySession"); return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL BeginSession(XrSession, const XrSessionBeginInfo*)
{
  Call("xrBeginSession");
  // Scripted, so a test can make the session fail to begin.
  return gScript.beginSessionResult;
}
XRAPI_ATTR XrResult XRAPI_CALL EndSession(XrSession) { Call("xrEndSession"); return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL RequestExitSession(XrSession)
{
  Call("xrRequestExitSession");
  // The request is only counted. No state change follows by itself; a test that wants the session
  // to stop queues the states in sessionStates.
  ++gScript.exitRequests;
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL PollEvent(XrInstance, XrEventDataBuffer* buffer)
{
  // One event per call, the queued states first and in order. With two states and an instance loss
  // scripted, four calls answer state, state, loss and XR_EVENT_UNAVAILABLE, which is what ends a
  // caller's polling loop.
  if (!gScript.sessionStates.empty()) {
    auto* e = reinterpret_cast<XrEventDataSessionStateChanged*>(buffer);
    *e = {XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED, nullptr, XR_NULL_HANDLE, gScript.sessionStates.front(), 0};
    // The state is removed once copied, so each queued entry is delivered once.
    gScript.sessionStates.pop_front();
    return XR_SUCCESS;
  }
  if (gScript.instanceLossAfterStates) {
    // Cleared as it is reported, or a caller that polls until nothing is left would never finish.
    gScript.instanceLossAfterStates = false;
    auto* e = reinterpret_cast<XrEventDataInstanceLossPending*>(buffer);
    *e = {XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING, nullptr, 0};
    return XR_SUCCESS;
  }
  return XR_EVENT_UNAVAILABLE;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateReferenceSpaces(XrSession, uint32_t capacity, uint32_t* count,
                                                        XrReferenceSpaceType* spaces)
{
  // View and local space are listed, but no stage space. CreateReferenceSpace does not check the
  // type against this list.
  return TwoCall(capacity, count, spaces,
                 std::vector<XrReferenceSpaceType>{XR_REFERENCE_SPACE_TYPE_VIEW, XR_REFERENCE_SPACE_TYPE_LOCAL});
}
XRAPI_ATTR XrResult XRAPI_CALL CreateReferenceSpace(XrSession, const XrReferenceSpaceCreateInfo*, XrSpace* space)
{
  Call("xrCreateReferenceSpace");
  *space = NewHandle<XrSpace>();
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL CreateActionSpace(XrSession, const XrActionSpaceCreateInfo*, XrSpace* space)
{
  Call("xrCreateActionSpace");
  *space = NewHandle<XrSpace>();
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL DestroySpace(XrSpace) { Call("xrDestroySpace"); return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL LocateSpace(XrSpace, XrSpace, XrTime, XrSpaceLocation* location)
{
  Call("xrLocateSpace");
  // The spaces and the time are ignored, so both hands and their pointers are located at the same
  // scripted pose.
  location->locationFlags = gScript.spaceFlags;
  location->pose = gScript.spacePose;
  return XR_SUCCESS;
}

// --- swap chains

XRAPI_ATTR XrResult XRAPI_CALL EnumerateSwapchainFormats(XrSession, uint32_t capacity, uint32_t* count, int64_t* formats)
{
  Call("xrEnumerateSwapchainFormats");
  // A scripted failure returns before the count is written, so the caller's count keeps its old
  // value.
  if (XR_FAILED(gScript.swapchainFormatsResult)) return gScript.swapchainFormatsResult;
  return TwoCall(capacity, count, formats, gScript.swapchainFormats);
}

XRAPI_ATTR XrResult XRAPI_CALL CreateSwapchain(XrSession, const XrSwapchainCreateInfo* info, XrSwapchain* out)
{
  Call("xrCreateSwapchain");
  // Recorded per chain, which lets a test tell the two layouts apart: the device's multiview path
  // leaves a single entry of 2, the other path two entries of 1.
  gScript.swapchainArraySizes.push_back(info->arraySize);
  gScript.swapchainCreateFormats.push_back(info->format);
  auto chain = std::make_unique<Swapchain>();
  chain->width = info->width, chain->height = info->height, chain->layers = info->arraySize;
  // At least one image is needed for acquiring, since the rotation there takes the remainder by
  // this size.
  chain->textures.resize(gScript.imageCount);
  glGenTextures(GLsizei(gScript.imageCount), chain->textures.data());
  // The first bind fixes a texture name's type, so the target has to match the layer count from
  // the start.
  const GLenum target = info->arraySize > 1 ? 0x8C1A /* GL_TEXTURE_2D_ARRAY */ : GL_TEXTURE_2D;
  for (GLuint t : chain->textures) {
    glBindTexture(target, t);
    if (info->arraySize > 1)
      ; // the fake's multiview path is not drawn into
    else
      glTexImage2D(GL_TEXTURE_2D, 0, GLint(info->format), GLsizei(info->width), GLsizei(info->height), 0, GL_RGBA,
                   GL_UNSIGNED_BYTE, nullptr);
  }
  // Leaves this target unbound on the active texture unit, whatever the caller had bound there.
  glBindTexture(target, 0);
  *out = NewHandle<XrSwapchain>();
  // The map takes ownership, and the chain is found from now on by the handle's number.
  gRuntime.swapchains[Id(*out)] = std::move(chain);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL DestroySwapchain(XrSwapchain swapchain)
{
  Call("xrDestroySwapchain");
  auto it = gRuntime.swapchains.find(Id(swapchain));
  // A second destroy of the same handle ends up here, because the entry is erased below.
  if (it == gRuntime.swapchains.end()) return XR_ERROR_HANDLE_INVALID;
  // The textures go with the chain, so the GL context they were made in, or one sharing with it,
  // must be current.
  glDeleteTextures(GLsizei(it->second->textures.size()), it->second->textures.data());
  gRuntime.swapchains.erase(it);
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL EnumerateSwapchainImages(XrSwapchain swapchain, uint32_t capacity, uint32_t* count,
                                                        XrSwapchainImageBaseHeader* images)
{
  Call("xrEnumerateSwapchainImages");
  auto it = gRuntime.swapchains.find(Id(swapchain));
  if (it == gRuntime.swapchains.end()) return XR_ERROR_HANDLE_INVALID;
  *count = uint32_t(it->second->textures.size());
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
  auto* gl = reinterpret_cast<XrSwapchainImageOpenGLKHR*>(images);
  // A test can have one image reported as texture 0 to see how the caller copes. The real texture
  // stays in the chain, and acquiring still hands out that index.
  for (uint32_t i = 0; i < *count; ++i) gl[i].image = i == gScript.zeroImageAt ? 0 : it->second->textures[i];
  return XR_SUCCESS;
}

XRAPI_ATTR XrResult XRAPI_CALL AcquireSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageAcquireInfo*,
                                                     uint32_t* index)
{
  Call("xrAcquireSwapchainImage");
  Swapchain& c = *gRuntime.swapchains.at(Id(swapchain));
  // Images go round in order, separately for each chain: with three images the indices are 0, 1,
  // 2, 0. The index is kept so that the release reads back the image just drawn.
  c.acquired = c.next;
  c.next = (c.next + 1) % uint32_t(c.textures.size());
  *index = c.acquired;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL WaitSwapchainImage(XrSwapchain, const XrSwapchainImageWaitInfo*)
{
  // Returns at once, because nothing else reads the images; the timeout is ignored.
  Call("xrWaitSwapchainImage");
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL ReleaseSwapchainImage(XrSwapchain swapchain, const XrSwapchainImageReleaseInfo*)
{
  Call("xrReleaseSwapchainImage");
  Swapchain& c = *gRuntime.swapchains.at(Id(swapchain));
  // Array textures are left out: they were given no storage at creation, and the calls below
  // address the plain 2D target.
  if (c.layers == 1) {
    // Keyed by the chain's handle and overwritten by each release, so it holds the latest image of
    // each eye.
    std::vector<uint8_t>& image = gScript.savedImages[Id(swapchain)];
    // Four bytes a pixel, so a 2 by 2 image takes 16 bytes. When the size has not changed, the
    // resize allocates nothing.
    image.resize(size_t(c.width) * c.height * 4);
    glBindTexture(GL_TEXTURE_2D, c.textures[c.acquired]);
    // Reads level 0 as RGBA bytes. OpenGL delivers the bottom row first, so a test that picks a
    // pixel must count rows from below.
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, image.data());
    glBindTexture(GL_TEXTURE_2D, 0);
  }
  return XR_SUCCESS;
}

// --- frames

XRAPI_ATTR XrResult XRAPI_CALL WaitFrame(XrSession, const XrFrameWaitInfo*, XrFrameState* state)
{
  Call("xrWaitFrame");
  // The script sets the time, so a test can predict the value the device passes on to
  // xrLocateViews and xrEndFrame.
  state->predictedDisplayTime = gScript.predictedDisplayTime;
  // OpenXR durations are in nanoseconds: about 11.1 ms, or 90 frames a second.
  state->predictedDisplayPeriod = 11111111;
  state->shouldRender = gScript.shouldRender ? XR_TRUE : XR_FALSE;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL BeginFrame(XrSession, const XrFrameBeginInfo*)
{
  // The order of wait, begin and end is not enforced here; a test checks it from the recorded
  // names.
  Call("xrBeginFrame");
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL EndFrame(XrSession, const XrFrameEndInfo* info)
{
  Call("xrEndFrame");
  // Everything below builds or grows vectors, so with recording off a frame end makes no
  // allocation here.
  if (!gScript.records) return XR_SUCCESS;
  gScript.endFrameLayerCounts.push_back(info->layerCount);
  std::vector<XrStructureType> types;
  for (uint32_t i = 0; i < info->layerCount; ++i) {
    types.push_back(info->layers[i]->type);
    // The base header's type decides the cast; other layers, such as passthrough, leave just their
    // type behind.
    if (info->layers[i]->type == XR_TYPE_COMPOSITION_LAYER_PROJECTION) {
      const auto* p = reinterpret_cast<const XrCompositionLayerProjection*>(info->layers[i]);
      gScript.projectionLayerFlags.push_back(p->layerFlags);
      std::vector<uint32_t> indices;
      std::vector<uint64_t> chains;
      // With the device's two views, multiview gives the indices 0 and 1 on one chain, and
      // separate chains give 0 and 0 on two handles.
      for (uint32_t v = 0; v < p->viewCount; ++v) {
        indices.push_back(p->views[v].subImage.imageArrayIndex);
        chains.push_back(Id(p->views[v].subImage.swapchain));
      }
      gScript.projectionImageIndices.push_back(indices);
      gScript.projectionSwapchains.push_back(chains);
    }
  }
  // One entry per recorded frame, in step with endFrameLayerCounts. The projection lists grow only
  // when a projection layer was sent, so after empty frames their indices no longer match the
  // frame number.
  gScript.endFrameLayerTypes.push_back(types);
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL LocateViews(XrSession, const XrViewLocateInfo*, XrViewState* state, uint32_t capacity,
                                           uint32_t* count, XrView* views)
{
  Call("xrLocateViews");
  // Taking the orientation or position bit out of the script drives UpdateFrame into its path for
  // missing tracking. The flags are written before the capacity is checked.
  state->viewStateFlags = gScript.viewStateFlags;
  *count = 2;
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < 2) return XR_ERROR_SIZE_INSUFFICIENT;
  for (int i = 0; i < 2; ++i) {
    // Pose and field of view are the only members written, so each view keeps the type and next
    // pointer set by the caller.
    views[i].pose = gScript.viewPoses[i];
    views[i].fov = gScript.fovs[i];
  }
  return XR_SUCCESS;
}

// --- paths and actions

XRAPI_ATTR XrResult XRAPI_CALL StringToPath(XrInstance, const char* text, XrPath* path)
{
  // The next free number is offered, but the map keeps the old one if the text is known. Two new
  // texts get 1 and 2, and asking for the first again gives 1.
  auto [it, added] = gRuntime.paths.emplace(text, XrPath(gRuntime.pathNames.size()));
  // Must happen exactly when the map grew, or the numbers would stop matching the indices in
  // pathNames.
  if (added) gRuntime.pathNames.emplace_back(text);
  *path = it->second;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL PathToString(XrInstance, XrPath path, uint32_t capacity, uint32_t* count, char* buffer)
{
  const std::string& name = PathName(path);
  *count = uint32_t(name.size() + 1);
  if (capacity == 0) return XR_SUCCESS;
  if (capacity < *count) return XR_ERROR_SIZE_INSUFFICIENT;
  std::memcpy(buffer, name.c_str(), *count);
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL CreateActionSet(XrInstance, const XrActionSetCreateInfo* info, XrActionSet* set)
{
  Call("xrCreateActionSet");
  gScript.actionSetName = info->actionSetName;
  *set = NewHandle<XrActionSet>();
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL DestroyActionSet(XrActionSet) { return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL CreateAction(XrActionSet, const XrActionCreateInfo* info, XrAction* action)
{
  Call("xrCreateAction");
  *action = NewHandle<XrAction>();
  // ActionKey looks the name up here, so scripts can refer to actions by name without knowing
  // their handles.
  gRuntime.actions[Id(*action)] = info->actionName;
  gScript.actionNames.emplace_back(info->actionName);
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL DestroyAction(XrAction) { return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL SuggestBindings(XrInstance, const XrInteractionProfileSuggestedBinding* s)
{
  Call("xrSuggestInteractionProfileBindings");
  // Holds the number of bindings by the profile's path text. A later suggestion for the same
  // profile replaces the earlier one, as it does in OpenXR.
  gScript.suggestedBindings[PathName(s->interactionProfile)] = s->countSuggestedBindings;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL AttachActionSets(XrSession, const XrSessionActionSetsAttachInfo*)
{
  Call("xrAttachSessionActionSets");
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL GetCurrentInteractionProfile(XrSession, XrPath, XrInteractionProfileState* state)
{
  // Reports that no interaction profile is active, whatever was suggested.
  state->interactionProfile = XR_NULL_PATH;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL SyncActions(XrSession, const XrActionsSyncInfo*)
{
  // Takes no snapshot: the getters below read the script directly, so a scripted change is seen
  // even without another sync.
  Call("xrSyncActions");
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL GetActionStateBoolean(XrSession, const XrActionStateGetInfo* get, XrActionStateBoolean* s)
{
  const std::string& key = ActionKey(get->action, get->subactionPath);
  s->currentState = Scripted(gScript.booleans, key) ? XR_TRUE : XR_FALSE;
  // The change flag is scripted on its own and not derived from the previous value, so a test that
  // simulates a press sets both.
  s->changedSinceLastSync = Scripted(gScript.changed, key) ? XR_TRUE : XR_FALSE;
  // Scripted the other way round, so an action the script does not mention counts as active.
  s->isActive = Scripted(gScript.inactive, key) ? XR_FALSE : XR_TRUE;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL GetActionStateFloat(XrSession, const XrActionStateGetInfo* get, XrActionStateFloat* s)
{
  const std::string& key = ActionKey(get->action, get->subactionPath);
  // An unscripted float reads 0 and active, like a trigger at rest.
  s->currentState = Scripted(gScript.floats, key);
  s->isActive = Scripted(gScript.inactive, key) ? XR_FALSE : XR_TRUE;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL GetActionStateVector2f(XrSession, const XrActionStateGetInfo* get,
                                                      XrActionStateVector2f* s)
{
  s->currentState = Scripted(gScript.vectors, ActionKey(get->action, get->subactionPath));
  // Vector actions do not consult the script's inactive entries, unlike the other getters.
  s->isActive = XR_TRUE;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL GetActionStatePose(XrSession, const XrActionStateGetInfo* get, XrActionStatePose* s)
{
  // Only whether the pose is active comes from here; the pose itself comes from LocateSpace.
  s->isActive = Scripted(gScript.inactive, ActionKey(get->action, get->subactionPath)) ? XR_FALSE : XR_TRUE;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL ApplyHaptic(XrSession, const XrHapticActionInfo* info, const XrHapticBaseHeader* h)
{
  Call("xrApplyHapticFeedback");
  // The header is taken to be a vibration without looking at its type, and is copied because the
  // caller's record may not outlive the call.
  gScript.lastHaptic = *reinterpret_cast<const XrHapticVibration*>(h);
  // Kept as text, so a test can compare the hand's path directly. An unknown path gives the text
  // that PathName falls back to.
  gScript.lastHapticPath = PathName(info->subactionPath);
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL StopHaptic(XrSession, const XrHapticActionInfo*) { return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL EnumerateBoundSources(XrSession, const XrBoundSourcesForActionEnumerateInfo*, uint32_t,
                                                     uint32_t* count, XrPath*)
{
  *count = 0;
  return XR_SUCCESS;
}

// --- FB passthrough and colour space

XRAPI_ATTR XrResult XRAPI_CALL CreatePassthrough(XrSession, const XrPassthroughCreateInfoFB* info, XrPassthroughFB* out)
{
  Call("xrCreatePassthroughFB");
  gScript.passthroughCreateFlags = info->flags;
  // Passthrough can start running at creation, without a call to start. The script therefore
  // tracks the state from the flag first and from start and pause afterwards.
  gScript.passthroughRunning = (info->flags & XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_FB) != 0;
  *out = NewHandle<XrPassthroughFB>();
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL DestroyPassthrough(XrPassthroughFB) { Call("xrDestroyPassthroughFB"); return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL PassthroughStart(XrPassthroughFB)
{
  Call("xrPassthroughStartFB");
  // Counted even when already running, so a test can notice a redundant start.
  ++gScript.passthroughStarts;
  gScript.passthroughRunning = true;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL PassthroughPause(XrPassthroughFB)
{
  Call("xrPassthroughPauseFB");
  gScript.passthroughRunning = false;
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL CreatePassthroughLayer(XrSession, const XrPassthroughLayerCreateInfoFB*,
                                                      XrPassthroughLayerFB* out)
{
  Call("xrCreatePassthroughLayerFB");
  *out = NewHandle<XrPassthroughLayerFB>();
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL DestroyPassthroughLayer(XrPassthroughLayerFB)
{
  Call("xrDestroyPassthroughLayerFB");
  return XR_SUCCESS;
}
// Pause and resume of a layer have the same signature, so the table lists this one function under
// both names. Neither is recorded.
XRAPI_ATTR XrResult XRAPI_CALL PassthroughLayerNoop(XrPassthroughLayerFB) { return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL PassthroughLayerSetStyle(XrPassthroughLayerFB, const XrPassthroughStyleFB*)
{
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL CreateGeometryInstance(XrSession, const XrGeometryInstanceCreateInfoFB*,
                                                      XrGeometryInstanceFB* out)
{
  *out = NewHandle<XrGeometryInstanceFB>();
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL DestroyGeometryInstance(XrGeometryInstanceFB) { return XR_SUCCESS; }
XRAPI_ATTR XrResult XRAPI_CALL GeometryInstanceSetTransform(XrGeometryInstanceFB,
                                                            const XrGeometryInstanceTransformFB*)
{
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL EnumerateColorSpaces(XrSession, uint32_t capacity, uint32_t* count, XrColorSpaceFB* out)
{
  Call("xrEnumerateColorSpacesFB");
  std::vector<XrColorSpaceFB> list;
  // The script gives a number of spaces, not a list: 3 yields the enumerator values 1, 2 and 3,
  // and 0 yields an empty list.
  for (uint32_t i = 0; i < gScript.colorSpaces; ++i) list.push_back(XrColorSpaceFB(i + 1));
  return TwoCall(capacity, count, out, list);
}
XRAPI_ATTR XrResult XRAPI_CALL SetColorSpace(XrSession, XrColorSpaceFB) { return XR_SUCCESS; }

// --- debug utils

XRAPI_ATTR XrResult XRAPI_CALL CreateMessenger(XrInstance, const XrDebugUtilsMessengerCreateInfoEXT* info,
                                               XrDebugUtilsMessengerEXT* out)
{
  Call("xrCreateDebugUtilsMessengerEXT");
  gRuntime.messenger = info->userCallback;
  gRuntime.messengerUser = info->userData;
  *out = NewHandle<XrDebugUtilsMessengerEXT>();
  // The message is sent before this call returns, so the caller's callback and its user data must
  // be ready by the time the messenger is created.
  if (gScript.debugMessageOnCreate && info->userCallback) {
    XrDebugUtilsMessengerCallbackDataEXT data{};
    data.type = XR_TYPE_DEBUG_UTILS_MESSENGER_CALLBACK_DATA_EXT;
    data.functionName = "xrCreateDebugUtilsMessengerEXT";
    data.message = "messenger made";
    info->userCallback(XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT, XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT,
                       &data, info->userData);
  }
  return XR_SUCCESS;
}
XRAPI_ATTR XrResult XRAPI_CALL DestroyMessenger(XrDebugUtilsMessengerEXT)
{
  Call("xrDestroyDebugUtilsMessengerEXT");
  return XR_SUCCESS;
}

// Declared ahead because the table below lists this function, while its body searches that table.
XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* function);

struct Entry
{
  // The exact OpenXR name the loader or the application asks for.
  const char* name;
  PFN_xrVoidFunction function;
};
// Casts to the generic function type, which hides a wrong signature from the compiler. A new entry
// must match its PFN type by hand.
#define KE_FAKE_XR(name, fn) {name, reinterpret_cast<PFN_xrVoidFunction>(&fn)}
// A function can be reached only if it is listed here; an unlisted name is answered as
// unsupported.
const Entry kEntries[] = {
    KE_FAKE_XR("xrGetInstanceProcAddr", GetInstanceProcAddr),
    KE_FAKE_XR("xrEnumerateInstanceExtensionProperties", EnumerateInstanceExtensionProperties),
    KE_FAKE_XR("xrCreateInstance", CreateInstance),
    KE_FAKE_XR("xrDestroyInstance", DestroyInstance),
    KE_FAKE_XR("xrGetInstanceProperties", GetInstanceProperties),
    KE_FAKE_XR("xrResultToString", ResultToString),
    KE_FAKE_XR("xrStructureTypeToString", StructureTypeToString),
    KE_FAKE_XR("xrGetSystem", GetSystem),
    KE_FAKE_XR("xrGetSystemProperties", GetSystemProperties),
    KE_FAKE_XR("xrEnumerateViewConfigurations", EnumerateViewConfigurations),
    KE_FAKE_XR("xrGetViewConfigurationProperties", GetViewConfigurationProperties),
    KE_FAKE_XR("xrEnumerateViewConfigurationViews", EnumerateViewConfigurationViews),
    KE_FAKE_XR("xrEnumerateEnvironmentBlendModes", EnumerateEnvironmentBlendModes),
    KE_FAKE_XR("xrGetOpenGLGraphicsRequirementsKHR", GetOpenGLGraphicsRequirements),
    KE_FAKE_XR("xrCreateSession", CreateSession),
    KE_FAKE_XR("xrDestroySession", DestroySession),
    KE_FAKE_XR("xrBeginSession", BeginSession),
    KE_FAKE_XR("xrEndSession", EndSession),
    KE_FAKE_XR("xrRequestExitSession", RequestExitSession),
    KE_FAKE_XR("xrPollEvent", PollEvent),
    KE_FAKE_XR("xrEnumerateReferenceSpaces", EnumerateReferenceSpaces),
    KE_FAKE_XR("xrCreateReferenceSpace", CreateReferenceSpace),
    KE_FAKE_XR("xrCreateActionSpace", CreateActionSpace),
    KE_FAKE_XR("xrDestroySpace", DestroySpace),
    KE_FAKE_XR("xrLocateSpace", LocateSpace),
    KE_FAKE_XR("xrEnumerateSwapchainFormats", EnumerateSwapchainFormats),
    KE_FAKE_XR("xrCreateSwapchain", CreateSwapchain),
    KE_FAKE_XR("xrDestroySwapchain", DestroySwapchain),
    KE_FAKE_XR("xrEnumerateSwapchainImages", EnumerateSwapchainImages),
    KE_FAKE_XR("xrAcquireSwapchainImage", AcquireSwapchainImage),
    KE_FAKE_XR("xrWaitSwapchainImage", WaitSwapchainImage),
    KE_FAKE_XR("xrReleaseSwapchainImage", ReleaseSwapchainImage),
    KE_FAKE_XR("xrWaitFrame", WaitFrame),
    KE_FAKE_XR("xrBeginFrame", BeginFrame),
    KE_FAKE_XR("xrEndFrame", EndFrame),
    KE_FAKE_XR("xrLocateViews", LocateViews),
    KE_FAKE_XR("xrStringToPath", StringToPath),
    KE_FAKE_XR("xrPathToString", PathToString),
    KE_FAKE_XR("xrCreateActionSet", CreateActionSet),
    KE_FAKE_XR("xrDestroyActionSet", DestroyActionSet),
    KE_FAKE_XR("xrCreateAction", CreateAction),
    KE_FAKE_XR("xrDestroyAction", DestroyAction),
    KE_FAKE_XR("xrSuggestInteractionProfileBindings", SuggestBindings),
    KE_FAKE_XR("xrAttachSessionActionSets", AttachActionSets),
    KE_FAKE_XR("xrGetCurrentInteractionProfile", GetCurrentInteractionProfile),
    KE_FAKE_XR("xrSyncActions", SyncActions),
    KE_FAKE_XR("xrGetActionStateBoolean", GetActionStateBoolean),
    KE_FAKE_XR("xrGetActionStateFloat", GetActionStateFloat),
    KE_FAKE_XR("xrGetActionStateVector2f", GetActionStateVector2f),
    KE_FAKE_XR("xrGetActionStatePose", GetActionStatePose),
    KE_FAKE_XR("xrApplyHapticFeedback", ApplyHaptic),
    KE_FAKE_XR("xrStopHapticFeedback", StopHaptic),
    KE_FAKE_XR("xrEnumerateBoundSourcesForAction", EnumerateBoundSources),
    KE_FAKE_XR("xrCreatePassthroughFB", CreatePassthrough),
    KE_FAKE_XR("xrDestroyPassthroughFB", DestroyPassthrough),
    KE_FAKE_XR("xrPassthroughStartFB", PassthroughStart),
    KE_FAKE_XR("xrPassthroughPauseFB", PassthroughPause),
    KE_FAKE_XR("xrCreatePassthroughLayerFB", CreatePassthroughLayer),
    KE_FAKE_XR("xrDestroyPassthroughLayerFB", DestroyPassthroughLayer),
    KE_FAKE_XR("xrPassthroughLayerPauseFB", PassthroughLayerNoop),
    KE_FAKE_XR("xrPassthroughLayerResumeFB", PassthroughLayerNoop),
    KE_FAKE_XR("xrPassthroughLayerSetStyleFB", PassthroughLayerSetStyle),
    KE_FAKE_XR("xrCreateGeometryInstanceFB", CreateGeometryInstance),
    KE_FAKE_XR("xrDestroyGeometryInstanceFB", DestroyGeometryInstance),
    KE_FAKE_XR("xrGeometryInstanceSetTransformFB", GeometryInstanceSetTransform),
    KE_FAKE_XR("xrEnumerateColorSpacesFB", EnumerateColorSpaces),
    KE_FAKE_XR("xrSetColorSpaceFB", SetColorSpace),
    KE_FAKE_XR("xrCreateDebugUtilsMessengerEXT", CreateMessenger),
    KE_FAKE_XR("xrDestroyDebugUtilsMessengerEXT", DestroyMessenger),
};
#undef KE_FAKE_XR

bool Offered(const std::string& extension)
{
  // Reads the script at the time of the call, so changing the extensions affects later lookups but
  // not pointers already given out.
  for (const std::string& e : gScript.extensions)
    if (e == extension) return true;
  return false;
}

XRAPI_ATTR XrResult XRAPI_CALL GetInstanceProcAddr(XrInstance, const char* name, PFN_xrVoidFunction* function)
{
  const std::string n = name;
  // Extension functions exist only while their extension is offered.
  const bool passthrough = n.find("Passthrough") != std::string::npos || n.find("GeometryInstance") != std::string::npos;
  // Matched by part of the name, so a new function with ColorSpace in its name falls under the
  // same extension. The debug messenger functions are not covered by these tests and resolve
  // whether or not their extension is offered.
  const bool colorSpace = n.find("ColorSpace") != std::string::npos;
  if ((passthrough && !Offered("XR_FB_passthrough")) || (colorSpace && !Offered("XR_FB_color_space")) ||
      (n == "xrGetOpenGLGraphicsRequirementsKHR" && !Offered("XR_KHR_opengl_enable"))) {
    *function = nullptr;
    return XR_ERROR_FUNCTION_UNSUPPORTED;
  }
  // A linear search on the exact name; lookups are expected at setup, as callers normally keep the
  // pointer.
  for (const Entry& e : kEntries)
    if (n == e.name) {
      *function = e.function;
      return XR_SUCCESS;
    }
  *function = nullptr;
  return XR_ERROR_FUNCTION_UNSUPPORTED;
}

} // namespace

extern "C" {

// Exported with C linkage so a test can find it by its plain name. The pointer refers to the
// library's own object: the test must not free it, nor use it after the library is unloaded.
__attribute__((visibility("default"))) FakeXrScript* FakeXr_Script() { return &gScript; }

__attribute__((visibility("default"))) XrResult XRAPI_CALL
xrNegotiateLoaderRuntimeInterface(const FakeXrNegotiateLoaderInfo* loaderInfo, FakeXrNegotiateRuntimeRequest* request)
{
  // Both records must carry the expected type before anything is written. The loader's version
  // ranges are not compared with the versions answered below.
  if (!loaderInfo || !request || loaderInfo->structType != kLoaderInterfaceStructLoaderInfo ||
      request->structType != kLoaderInterfaceStructRuntimeRequest)
    return XR_ERROR_INITIALIZATION_FAILED;
  request->runtimeInterfaceVersion = 1;
  request->runtimeApiVersion = XR_MAKE_VERSION(1, 0, 20);
  // The only function handed over directly; the loader gets all the others by name through it.
  request->getInstanceProcAddr = &GetInstanceProcAddr;
  return XR_SUCCESS;
}

} // extern "C"
