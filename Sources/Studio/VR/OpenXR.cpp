// The OpenXR device's set-up (instance, system, session, view configuration, reference
// space), its destructor, the event poll with the session state machine, the passthrough,
// the debug messenger and the name tables (OpenXRNames.h).
#include "Render/Backend/Common/BackendBase.h"
#include "Render/Backend/Common/VrSwapchainRequest.h"
#include "Render/PreRender/PreRender.h"
// Last: the GL binding brings the X11 headers and their macros.
#include "Studio/VR/OpenXRPrivate.h"
#include "Render/Backend/Common/OpenXRNames.h"

#include <mutex>
#include <set>

namespace ke::studio {

namespace openxr {

// One state for the whole process: the extension function pointers, the system id and the device
// type live here and not in the device object. The destructor resets it, so only one device should
// be alive at a time.
DeviceState& State()
{
  static DeviceState state;
  return state;
}

// Loads the functions in order and stops asking after the first failure. If the second of three
// fails, the first slot stays filled, the second and third become null, and both are logged with
// the same error. Callers therefore go by the returned result and not by single pointers.
XrResult LoadGroup(XrInstance instance, std::initializer_list<ProcLoad> group)
{
  XrResult result = XR_SUCCESS;
  for (const ProcLoad& load : group) {
    if (XR_SUCCEEDED(result)) result = xrGetInstanceProcAddr(instance, load.name, load.slot);
    if (XR_FAILED(result)) {
      *load.slot = nullptr;
      KE_LOG_ERROR("failed to load function pointer for {} with error {}", load.name, OpenXR::ResultName(result));
    }
  }
  return result;
}

} // namespace openxr

using namespace openxr;

namespace {

// Lets xrGetInstanceProcAddr write straight into a typed function pointer. The variable has to
// outlive the load, as the members of the static DeviceState do.
template <typename T>
PFN_xrVoidFunction* Slot(T& function)
{
  return reinterpret_cast<PFN_xrVoidFunction*>(&function);
}

// The GL binding, captured once from the thread that owns the context.
XrGraphicsBindingOpenGLXlibKHR& GLBinding()
{
  static auto binding = ke::XrMake<XrGraphicsBindingOpenGLXlibKHR>(XR_TYPE_GRAPHICS_BINDING_OPENGL_XLIB_KHR);
  static std::once_flag once;
  std::call_once(once, [] {
    // These calls answer for the calling thread only, so the first session has to be prepared
    // where the GL context is current. Later sessions get the same values, even if the context has
    // changed since.
    binding.xDisplay = glXGetCurrentDisplay();
    binding.glxDrawable = glXGetCurrentDrawable();
    binding.glxContext = glXGetCurrentContext();
    if (binding.xDisplay && binding.glxContext) {
      int id = 0;
      // The context reveals its configuration only as an id. Choosing by that id turns it into the
      // config handle, and the visual id is then read from the handle.
      glXQueryContext(binding.xDisplay, binding.glxContext, GLX_FBCONFIG_ID, &id);
      const int attributes[] = {GLX_FBCONFIG_ID, id, None};
      int count = 0;
      GLXFBConfig* configs = glXChooseFBConfig(binding.xDisplay, DefaultScreen(binding.xDisplay), attributes, &count);
      if (configs && count > 0) {
        binding.glxFBConfig = configs[0];
        if (XVisualInfo* visual = glXGetVisualFromFBConfig(binding.xDisplay, configs[0])) {
          binding.visualid = uint32_t(visual->visualid);
          XFree(visual);
        }
      }
      // The array belongs to Xlib and is freed even when it holds no entries. The config handle
      // copied out of it stays valid, because only the list is released.
      if (configs) XFree(configs);
    }
  });
  return binding;
}

// Makes the messenger that serves while the instance is alive. Any failure gives a null handle,
// which the destructor skips, and set-up goes on without debug messages.
XrDebugUtilsMessengerEXT CreateDebugMessenger(XrInstance instance, XrDebugUtilsMessageSeverityFlagsEXT severities,
                                              XrDebugUtilsMessageTypeFlagsEXT types, void* user)
{
  DeviceState& s = State();
  if (XR_FAILED(LoadGroup(instance, {{"xrCreateDebugUtilsMessengerEXT", Slot(s.createDebugUtilsMessenger)},
                                     {"xrDestroyDebugUtilsMessengerEXT", Slot(s.destroyDebugUtilsMessenger)}}))) {
    KE_LOG_ERROR("failed to load OpenXR debug utils extension functions, extension disabled");
    // Clearing the flag records that debug output is off, although the extension itself was
    // enabled on the instance.
    s.debugUtils = false;
    return XR_NULL_HANDLE;
  }
  auto createInfo = ke::XrMake<XrDebugUtilsMessengerCreateInfoEXT>(XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
  createInfo.messageSeverities = severities;
  createInfo.messageTypes = types;
  createInfo.userCallback = &OpenXR::DebugCallback;
  createInfo.userData = user;
  XrDebugUtilsMessengerEXT result = XR_NULL_HANDLE;
  if (!KE_XR_CHECK_CALL(s.createDebugUtilsMessenger(instance, &createInfo, &result),
                 "xrCreateDebugUtilsMessengerEXT(instance, &createInfo, &result)"))
    return XR_NULL_HANDLE;
  return result;
}

// Everything is subscribed to, verbose messages included; DebugCallback maps each severity to a
// log level.
constexpr XrDebugUtilsMessageSeverityFlagsEXT kAllSeverities =
    XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT |
    XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
constexpr XrDebugUtilsMessageTypeFlagsEXT kAllTypes =
    XR_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
    XR_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT | XR_DEBUG_UTILS_MESSAGE_TYPE_CONFORMANCE_BIT_EXT;

} // namespace

// The order is fixed: the system is looked up on the instance, the session needs the system id,
// and the format query in the view step needs the session. The first step to return false ends
// set-up with initialized still false, and the destructor then releases whatever was created.
OpenXR::OpenXR()
{
  for (auto& p : mEyeProjections) p = TMatrix4<float>::Identity();
  render::BackendBase* backend = VRRenderBackend();
  // Stored before PrepareXrInstance, which chooses the graphics extension by it.
  State().renderDeviceType = backend ? uint32_t(backend->DeviceKind()) : 0;
  if (!PrepareXrInstance() || !PrepareXrSystem() || !PrepareXrSession() || !PrepareXrViewConfigViews()) return;
  PrepareXrReferenceSpaces();
  if (PrepareXrActions()) initialized = true;
}

// Destroys children before their parents, with the instance last. Each handle is tested first,
// because set-up may have stopped at any step.
OpenXR::~OpenXR()
{
  DestroySwapChain();
  // This also emits OnPassthroughChanged, so listeners are called while the device is being
  // destroyed.
  if (mPassthroughLayer != XR_NULL_HANDLE && mPassthroughAvailable) StopPassthroughLayer();
  DeviceState& s = State();
  if (mAppSpace != XR_NULL_HANDLE) KE_XR_CHECK(xrDestroySpace(mAppSpace));
  if (mPassthrough != XR_NULL_HANDLE && s.destroyPassthrough) KE_XR_CHECK(s.destroyPassthrough(mPassthrough));
  if (mSession != XR_NULL_HANDLE) KE_XR_CHECK(xrDestroySession(mSession));
  if (mDebugMessenger != XR_NULL_HANDLE && s.destroyDebugUtilsMessenger)
    KE_XR_CHECK(s.destroyDebugUtilsMessenger(mDebugMessenger));
  if (mInstance != XR_NULL_HANDLE) KE_XR_CHECK(xrDestroyInstance(mInstance));
  // The actions and spaces went with the session and the instance.
  const uint32_t type = s.renderDeviceType;
  // The loaded function pointers belong to the instance just destroyed and must not reach the next
  // device. The device type describes the render backend and not the instance, so it is carried
  // over.
  s = DeviceState();
  s.renderDeviceType = type;
}

// Answers from the flags settled in PrepareXrInstance. Passthrough here means that the extension
// is enabled and its functions are loaded, not that it is running.
bool OpenXR::IsFeatureSupported(VRFeature feature) const
{
  if (feature == VRFeature::EyeTracking) return mEyeGazeAvailable;
  if (feature == VRFeature::Passthrough) return mPassthroughAvailable;
  return false;
}

bool OpenXR::IsMultiviewEnabled() const
{
  render::BackendBase* backend = VRRenderBackend();
  // Multiview is a matter of the render backend alone; the OpenXR runtime is not asked.
  return backend && backend->Capabilities().multiview != 0;
}

// Lists the runtime's extensions, picks those to enable, creates the instance and then loads
// functions from it. An extension's functions can be fetched only if the extension was named at
// creation, so each choice has to be made before xrCreateInstance. Only a missing OpenGL extension
// makes this return false.
bool OpenXR::PrepareXrInstance()
{
  DeviceState& s = State();
  std::vector<XrExtensionProperties> extensions;
  uint32_t count = 0;
  // Both calls are made: a failed first one leaves an empty list for the second.
  if (!KE_XR_CHECK(xrEnumerateInstanceExtensionProperties(nullptr, 0, &count, nullptr))) count = 0;
  // The cap bounds the allocation whatever count the runtime reports. The second count is clamped
  // as well: with room for 20, a reported 18 keeps 18 entries and a reported 25 keeps 20.
  const uint32_t capacity = std::min(count, kMaxEnumerated);
  // OpenXR requires the type field of each element to be set before the runtime fills the array.
  extensions.assign(capacity, ke::XrMake<XrExtensionProperties>(XR_TYPE_EXTENSION_PROPERTIES));
  uint32_t filled = 0;
  if (KE_XR_CHECK(xrEnumerateInstanceExtensionProperties(nullptr, capacity, &filled, extensions.data())))
    extensions.resize(std::min(filled, capacity));
  else
    extensions.clear();
  KE_LOG_INFO("OpenXR extensions (#{}):", extensions.size());
  std::set<std::string> offered;
  for (const XrExtensionProperties& e : extensions) {
    // Turned into a std::string so that the set compares text and not addresses.
    const std::string name = Bounded(e.extensionName);
    KE_LOG_INFO(" {}", name);
    offered.insert(name);
  }

  // Holds bare pointers. The names pushed here are string literals, so they are still valid when
  // xrCreateInstance reads them.
  std::vector<const char*> enabled;
  auto has = [&](const char* name) { return offered.count(name) != 0; };
  if (s.renderDeviceType == kRenderDeviceTypeGL) {
    if (!has(XR_KHR_OPENGL_ENABLE_EXTENSION_NAME)) {
      KE_LOG_ERROR("OpenXR '{}' extension is not supported.", XR_KHR_OPENGL_ENABLE_EXTENSION_NAME);
      return false;
    }
    enabled.push_back(XR_KHR_OPENGL_ENABLE_EXTENSION_NAME);
  } else {
    // Does not stop here; PrepareXrSystem turns such a device type away once the instance exists.
    KE_LOG_ERROR("support for adaper type {} not implemented", s.renderDeviceType);
  }
  render::BackendBase* backend = VRRenderBackend();
  // Debug messages are asked for only when the backend has its own debug output on. A runtime
  // without the extension costs a warning, not the device.
  if (backend && backend->IsDebugOutputEnabled()) {
    if (has(XR_EXT_DEBUG_UTILS_EXTENSION_NAME)) {
      enabled.push_back(XR_EXT_DEBUG_UTILS_EXTENSION_NAME);
      s.debugUtils = true;
    } else {
      KE_LOG_WARN("OpenXR '{}' extension is not supported.", XR_EXT_DEBUG_UTILS_EXTENSION_NAME);
    }
  }
  // Sets the flag and enables the extension together, so a true flag means that the extension is
  // in the create info. A later load failure can still clear the flag.
  auto optional = [&](const char* name, bool& flag) {
    flag = has(name);
    if (flag) enabled.push_back(name);
    else KE_LOG_INFO("OpenXR '{}' extension is not supported.", name);
  };
  optional(XR_FB_PASSTHROUGH_EXTENSION_NAME, mPassthroughAvailable);
  // Eye gaze is not requested, whatever the runtime offers.
  mEyeGazeAvailable = false;
  KE_LOG_INFO("OpenXR '{}' extension is not supported.", "XR_EXT_eye_gaze_interaction");
  optional(KE_XR_META_HEADSET_ID_EXTENSION_NAME, mHeadsetIdAvailable);
  optional(XR_FB_COLOR_SPACE_EXTENSION_NAME, mColorSpaceAvailable);

  auto ici = ke::XrMake<XrInstanceCreateInfo>(XR_TYPE_INSTANCE_CREATE_INFO);
  // Both names are shorter than their fields, so strncpy fills the rest with zeros and the text
  // stays terminated.
  std::strncpy(ici.applicationInfo.applicationName, "Kelvane", XR_MAX_APPLICATION_NAME_SIZE - 1);
  ici.applicationInfo.applicationVersion = 0;
  std::strncpy(ici.applicationInfo.engineName, "Studio/Client", XR_MAX_ENGINE_NAME_SIZE - 1);
  ici.applicationInfo.engineVersion = 0;
  ici.applicationInfo.apiVersion = XR_MAKE_VERSION(1, 0, 34);
  ici.enabledExtensionCount = uint32_t(enabled.size());
  ici.enabledExtensionNames = enabled.data();
  // Declared outside the block because ici.next points at it while xrCreateInstance runs.
  auto messengerInfo = ke::XrMake<XrDebugUtilsMessengerCreateInfoEXT>(XR_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT);
  if (s.debugUtils) {
    messengerInfo.messageSeverities = kAllSeverities;
    messengerInfo.messageTypes = kAllTypes;
    messengerInfo.userCallback = &OpenXR::DebugCallback;
    messengerInfo.userData = this;
    // Chaining the messenger to the create info catches messages from creating and destroying the
    // instance, which the separate messenger made below cannot cover.
    ici.next = &messengerInfo;
  }
  KE_XR_CHECK_CALL(xrCreateInstance(&ici, &mInstance), "xrCreateInstance(&ici, &mInstance)");

  auto instanceProperties = ke::XrMake<XrInstanceProperties>(XR_TYPE_INSTANCE_PROPERTIES);
  if (KE_XR_CHECK_CALL(xrGetInstanceProperties(mInstance, &instanceProperties),
                "xrGetInstanceProperties(mInstance, &instanceProperties)"))
    KE_LOG_INFO("OpenXR Runtime={} Version={}.{}.{}", Bounded(instanceProperties.runtimeName),
                XR_VERSION_MAJOR(instanceProperties.runtimeVersion), XR_VERSION_MINOR(instanceProperties.runtimeVersion),
                XR_VERSION_PATCH(instanceProperties.runtimeVersion));
  if (s.debugUtils) mDebugMessenger = CreateDebugMessenger(mInstance, kAllSeverities, kAllTypes, this);

  // All twelve functions have to load. One missing turns passthrough off as a whole, so later code
  // can rely on the flag without testing each pointer.
  if (mPassthroughAvailable &&
      XR_FAILED(LoadGroup(mInstance, {{"xrCreatePassthroughFB", Slot(s.createPassthrough)},
                                      {"xrDestroyPassthroughFB", Slot(s.destroyPassthrough)},
                                      {"xrPassthroughStartFB", Slot(s.passthroughStart)},
                                      {"xrPassthroughPauseFB", Slot(s.passthroughPause)},
                                      {"xrCreatePassthroughLayerFB", Slot(s.createPassthroughLayer)},
                                      {"xrDestroyPassthroughLayerFB", Slot(s.destroyPassthroughLayer)},
                                      {"xrPassthroughLayerPauseFB", Slot(s.passthroughLayerPause)},
                                      {"xrPassthroughLayerResumeFB", Slot(s.passthroughLayerResume)},
                                      {"xrPassthroughLayerSetStyleFB", Slot(s.passthroughLayerSetStyle)},
                                      {"xrCreateGeometryInstanceFB", Slot(s.createGeometryInstance)},
                                      {"xrDestroyGeometryInstanceFB", Slot(s.destroyGeometryInstance)},
                                      {"xrGeometryInstanceSetTransformFB", Slot(s.geometryInstanceSetTransform)}}))) {
    KE_LOG_ERROR("failed to load passthrough extension functions, extension disabled");
    mPassthroughAvailable = false;
  }
  return true;
}

bool OpenXR::PrepareXrSystem()
{
  DeviceState& s = State();
  auto getInfo = ke::XrMake<XrSystemGetInfo>(XR_TYPE_SYSTEM_GET_INFO);
  getInfo.formFactor = XR_FORM_FACTOR_HEAD_MOUNTED_DISPLAY;
  XrSystemId systemId = XR_NULL_SYSTEM_ID;
  KE_XR_CHECK_CALL(xrGetSystem(mInstance, &getInfo, &systemId), "xrGetSystem(mInstance, &getInfo, &systemId)");
  // Kept in the shared state because the session, the system properties and the view queries all
  // need it.
  s.systemId = systemId;
  if (s.renderDeviceType != kRenderDeviceTypeGL) {
    KE_LOG_ERROR("support for adapter type {} not implemented", s.renderDeviceType);
    return false;
  }
  // This function exists only because PrepareXrInstance enabled the OpenGL extension, and no
  // session can be made without it, so a failure ends set-up.
  if (XR_FAILED(LoadGroup(mInstance,
                          {{"xrGetOpenGLGraphicsRequirementsKHR", Slot(s.getOpenGLGraphicsRequirements)}})))
    return false;
  auto graphicsRequirements = ke::XrMake<XrGraphicsRequirementsOpenGLKHR>(XR_TYPE_GRAPHICS_REQUIREMENTS_OPENGL_KHR);
  // OpenXR demands this call before xrCreateSession, which otherwise fails. It has to stay, even
  // though the version range is only logged.
  KE_XR_CHECK_CALL(s.getOpenGLGraphicsRequirements(mInstance, systemId, &graphicsRequirements),
            "xrGetOpenGLGraphicsRequirementsKHR(mInstance, systemId, &graphicsRequirements)");
  const XrVersion lo = graphicsRequirements.minApiVersionSupported, hi = graphicsRequirements.maxApiVersionSupported;
  KE_LOG_INFO("OpenGL API supported {}.{}.{} - {}.{}.{}", XR_VERSION_MAJOR(lo), XR_VERSION_MINOR(lo),
              XR_VERSION_PATCH(lo), XR_VERSION_MAJOR(hi), XR_VERSION_MINOR(hi), XR_VERSION_PATCH(hi));
  return true;
}

// Creates the session, then the extras that depend on it. Passthrough and colour spaces are
// optional, so trouble with them is logged and the function still returns true.
bool OpenXR::PrepareXrSession()
{
  DeviceState& s = State();
  auto createInfo = ke::XrMake<XrSessionCreateInfo>(XR_TYPE_SESSION_CREATE_INFO);
  // The first use of GLBinding, which captures the GL context. The binding is static, so the
  // pointer stays valid for the whole call.
  createInfo.next = &GLBinding();
  createInfo.systemId = s.systemId;
  KE_XR_CHECK_CALL(xrCreateSession(mInstance, &createInfo, &mSession), "xrCreateSession(mInstance, &createInfo, &mSession)");
  if (mPassthroughAvailable) {
    // The create info's flags must not be 0, and its one creation flag makes the passthrough
    // run: it is paused again at once, so that it starts paused.
    auto passthroughCreateInfo = ke::XrMake<XrPassthroughCreateInfoFB>(XR_TYPE_PASSTHROUGH_CREATE_INFO_FB);
    passthroughCreateInfo.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_FB;
    if (KE_XR_CHECK_CALL(s.createPassthrough(mSession, &passthroughCreateInfo, &mPassthrough),
                         "xrCreatePassthroughFB(mSession, &passthroughCreateInfo, &mPassthrough)"))
      KE_XR_CHECK(s.passthroughPause(mPassthrough));
    else
      mPassthrough = XR_NULL_HANDLE;
  }
  if (mColorSpaceAvailable) {
    if (XR_FAILED(LoadGroup(mInstance, {{"xrEnumerateColorSpacesFB", Slot(s.enumerateColorSpaces)},
                                        {"xrSetColorSpaceFB", Slot(s.setColorSpace)}}))) {
      KE_LOG_ERROR("failed to load color space extension functions, extension disabled");
      mColorSpaceAvailable = false;
      // Only the listing of colour spaces is left, so leaving early loses nothing else and the
      // session still counts as prepared.
      return true;
    }
    uint32_t colorSpaceCount = 0;
    std::vector<XrColorSpaceFB> colorSpaces;
    if (KE_XR_CHECK_CALL(s.enumerateColorSpaces(mSession, 0, &colorSpaceCount, nullptr),
                  "xrEnumerateColorSpacesFB(mSession, 0, &colorSpaceCount, nullptr)")) {
      const uint32_t capacity = std::min(colorSpaceCount, kMaxEnumerated);
      colorSpaces.resize(capacity);
      // The variable carries the capacity in and the number written out; the value read back is
      // clamped so that the list cannot grow past what was allocated.
      colorSpaceCount = capacity;
      if (KE_XR_CHECK_CALL(s.enumerateColorSpaces(mSession, colorSpaceCount, &colorSpaceCount, colorSpaces.data()),
                    "xrEnumerateColorSpacesFB(mSession, colorSpaceCount, &colorSpaceCount, colorSpaces.data())"))
        colorSpaces.resize(std::min(colorSpaceCount, capacity));
      else
        colorSpaces.clear();
    }
    KE_LOG_INFO("OpenXR color spaces (#{}):", colorSpaces.size());
    // The list goes to the log only; no colour space is selected in this step.
    for (XrColorSpaceFB c : colorSpaces) KE_LOG_INFO(" {}", ColorSpaceName(int32_t(c)));
  }
  return true;
}

// Settles the swap chain format and the eye size. It succeeds only if the renderer and the runtime
// share a format and the runtime offers two stereo views of equal size.
bool OpenXR::PrepareXrViewConfigViews()
{
  DeviceState& s = State();
  mRequestedFormats.clear();
  // Formats the renderer cannot use are left out, and the rest keep this order in the request,
  // with sRGB first.
  for (PixelFormat f : {PixelFormat::SRGB888A8, PixelFormat::RGBA8888, PixelFormat::RGBA16f, PixelFormat::RGB16f,
                        PixelFormat::RGBA32f})
    if (render::PreRender::Get().IsPixelFormatSupported(f)) mRequestedFormats.push_back(f);
  if (mRequestedFormats.empty()) {
    KE_LOG_ERROR("requested swapchain formats not supported");
    return false;
  }
  render::BackendBase* backend = VRRenderBackend();
  render::VrSwapchainRequest request;
  // The session handle travels as a plain integer, so the request structure needs no OpenXR type.
  request.xrSession = uint64_t(mSession);
  request.formats = mRequestedFormats;
  // A missing backend and a missing common format both end as Unknown, so the one test below
  // covers both.
  mSwapchainFormat = backend ? PixelFormat(backend->OpenXRGetSwapchainFormat(request)) : PixelFormat::Unknown;
  if (mSwapchainFormat == PixelFormat::Unknown) {
    KE_LOG_ERROR("no compatible swapchain format found");
    return false;
  }

  auto systemProperties = ke::XrMake<XrSystemProperties>(XR_TYPE_SYSTEM_PROPERTIES);
  KeXrSystemHeadsetIdPropertiesMETA headsetId{kXrTypeSystemHeadsetIdPropertiesMeta, nullptr, {}};
  // Chained only when the extension was enabled, since OpenXR accepts an extension's structures
  // only then. The runtime writes into headsetId, which therefore has to live as long as
  // systemProperties.
  if (mHeadsetIdAvailable) systemProperties.next = &headsetId;
  // Read for the log only, so a failure here does not stop set-up.
  if (KE_XR_CHECK_CALL(xrGetSystemProperties(mInstance, s.systemId, &systemProperties),
                "xrGetSystemProperties(mInstance, systemId, &systemProperties)")) {
    KE_LOG_INFO("System Properties: Name={} VendorId={}", Bounded(systemProperties.systemName),
                systemProperties.vendorId);
    KE_LOG_INFO("System Graphics Properties: MaxWidth={} MaxHeight={} MaxLayers={}",
                systemProperties.graphicsProperties.maxSwapchainImageWidth,
                systemProperties.graphicsProperties.maxSwapchainImageHeight,
                systemProperties.graphicsProperties.maxLayerCount);
    KE_LOG_INFO("System Tracking Properties: OrientationTracking={} PositionTracking={}",
                systemProperties.trackingProperties.orientationTracking ? "True" : "False",
                systemProperties.trackingProperties.positionTracking ? "True" : "False");
  }

  uint32_t typeCount = 0;
  std::vector<XrViewConfigurationType> types;
  if (KE_XR_CHECK(xrEnumerateViewConfigurations(mInstance, s.systemId, 0, &typeCount, nullptr))) {
    const uint32_t capacity = std::min(typeCount, kMaxEnumerated);
    types.resize(capacity);
    if (KE_XR_CHECK(xrEnumerateViewConfigurations(mInstance, s.systemId, capacity, &typeCount, types.data())))
      types.resize(std::min(typeCount, capacity));
    else
      types.clear();
  }
  // Only the first entry is looked at, so stereo has to lead the list. A failed enumeration leaves
  // the list empty and is refused here too.
  if (types.empty() || types.front() != XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO) {
    KE_LOG_ERROR("only stereo-based HMD rendering supported");
    return false;
  }

  uint32_t viewCount = 0;
  mViewConfigViews.clear();
  if (KE_XR_CHECK(xrEnumerateViewConfigurationViews(mInstance, s.systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO, 0,
                                              &viewCount, nullptr))) {
    const uint32_t capacity = std::min(viewCount, kMaxEnumerated);
    // As with the extension list, each element needs its type set before the runtime fills it in.
    mViewConfigViews.assign(capacity, ke::XrMake<XrViewConfigurationView>(XR_TYPE_VIEW_CONFIGURATION_VIEW));
    if (KE_XR_CHECK(xrEnumerateViewConfigurationViews(mInstance, s.systemId, XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO,
                                                capacity, &viewCount, mViewConfigViews.data())))
      mViewConfigViews.resize(std::min(viewCount, capacity));
    else
      mViewConfigViews.clear();
  }
  for (const XrViewConfigurationView& v : mViewConfigViews)
    KE_LOG_INFO("view config: recommended size [{}, {}], max size [{}, {}], recommended swapchain samples {}, max "
                "swapchain samples {}",
                v.recommendedImageRectWidth, v.recommendedImageRectHeight, v.maxImageRectWidth, v.maxImageRectHeight,
                v.recommendedSwapchainSampleCount, v.maxSwapchainSampleCount);
  // A failed enumeration arrives here with 0 views and is refused along with mono or multi-view
  // set-ups.
  if (mViewConfigViews.size() != 2) {
    KE_LOG_ERROR("unexpected number of view configurations");
    return false;
  }
  // One render size is stored for both eyes, so they have to agree: 1832x1920 twice passes, while
  // 1832x1920 beside 1800x1920 fails.
  if (mViewConfigViews[0].recommendedImageRectWidth != mViewConfigViews[1].recommendedImageRectWidth ||
      mViewConfigViews[0].recommendedImageRectHeight != mViewConfigViews[1].recommendedImageRectHeight) {
    KE_LOG_ERROR("per-eye images have different recommended dimensions");
    return false;
  }
  mRenderSize = {mViewConfigViews[0].recommendedImageRectWidth, mViewConfigViews[0].recommendedImageRectHeight};
  return true;
}

void OpenXR::PrepareXrReferenceSpaces()
{
  auto info = ke::XrMake<XrReferenceSpaceCreateInfo>(XR_TYPE_REFERENCE_SPACE_CREATE_INFO);
  // Local space has its origin near the head's starting position and not on the floor, so tracked
  // heights are relative to the eyes.
  info.referenceSpaceType = XR_REFERENCE_SPACE_TYPE_LOCAL;
  // Makes the rotation the identity quaternion (0, 0, 0, 1). All zeros is no valid rotation, and
  // the runtime would reject the pose.
  info.poseInReferenceSpace.orientation.w = 1.0f;
  KE_XR_CHECK(xrCreateReferenceSpace(mSession, &info, &mAppSpace));
}

// --- Events

void OpenXR::PollXrEvents()
{
  auto buffer = ke::XrMake<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER);
  // An empty queue returns XR_EVENT_UNAVAILABLE, which also counts as a success code. Comparing
  // with XR_SUCCESS ends the loop there; XR_SUCCEEDED would keep it going for ever.
  while (xrPollEvent(mInstance, &buffer) == XR_SUCCESS) {
    if (buffer.type == XR_TYPE_EVENT_DATA_INSTANCE_LOSS_PENDING) {
      mExitRenderLoop = true;
      return; // the events queued after it wait for the next frame
    }
    if (buffer.type == XR_TYPE_EVENT_DATA_SESSION_STATE_CHANGED) {
      // OpenXR events share the same leading fields and fit into the buffer, so the cast is
      // allowed once the type has been checked.
      const auto& event = reinterpret_cast<const XrEventDataSessionStateChanged&>(buffer);
      switch (event.state) {
        // A session may be begun only in this state. The view type has to be the one that
        // PrepareXrViewConfigViews accepted.
        case XR_SESSION_STATE_READY: {
          auto begin = ke::XrMake<XrSessionBeginInfo>(XR_TYPE_SESSION_BEGIN_INFO);
          begin.primaryViewConfigurationType = XR_VIEW_CONFIGURATION_TYPE_PRIMARY_STEREO;
          KE_XR_CHECK(xrBeginSession(mSession, &begin));
          mSessionRunning = true;
          break;
        }
        // Stopping is a pause and not the end: the runtime can bring the session back to READY, so
        // mExitRenderLoop is left alone. OpenXR allows xrEndSession only in this state.
        case XR_SESSION_STATE_STOPPING:
          mSessionRunning = false;
          KE_XR_CHECK(xrEndSession(mSession));
          break;
        // Neither state leads back to READY for this session, so the render loop has to end.
        case XR_SESSION_STATE_LOSS_PENDING:
        case XR_SESSION_STATE_EXITING: mExitRenderLoop = true; break;
        default: KE_LOG_DEBUG("Ignoring session state event {}", SessionStateName(event.state)); break;
      }
      if (event.state != XR_SESSION_STATE_UNKNOWN)
        KE_LOG_DEBUG("stateEvent.state={}, mSessionRunning={}", SessionStateName(event.state), mSessionRunning);
    } else {
      KE_LOG_DEBUG("Ignoring event {}", StructureTypeName(buffer.type));
    }
    // The last event overwrote the type field, and xrPollEvent requires it to be set back before
    // the buffer is used again.
    buffer = ke::XrMake<XrEventDataBuffer>(XR_TYPE_EVENT_DATA_BUFFER);
  }
}

// --- Passthrough

void OpenXR::StartPassthrough()
{
  // The layer handle doubles as the running mark, so a second start does nothing while a layer
  // exists.
  if (mPassthroughLayer != XR_NULL_HANDLE || !mPassthroughAvailable) return;
  DeviceState& s = State();
  // Undoes the pause made in PrepareXrSession, before the layer that shows the passthrough is
  // created.
  KE_XR_CHECK_CALL(s.passthroughStart(mPassthrough), "xrPassthroughStartFB(mPassthrough)");
  auto passthroughLayerConfig = ke::XrMake<XrPassthroughLayerCreateInfoFB>(XR_TYPE_PASSTHROUGH_LAYER_CREATE_INFO_FB);
  passthroughLayerConfig.passthrough = mPassthrough;
  // The layer runs from its creation, so no separate resume call is needed.
  passthroughLayerConfig.flags = XR_PASSTHROUGH_IS_RUNNING_AT_CREATION_BIT_FB;
  // Reconstruction makes the layer fill the whole view instead of being projected onto given
  // geometry.
  passthroughLayerConfig.purpose = XR_PASSTHROUGH_LAYER_PURPOSE_RECONSTRUCTION_FB;
  if (!KE_XR_CHECK_CALL(s.createPassthroughLayer(mSession, &passthroughLayerConfig, &mPassthroughLayer),
                 "xrCreatePassthroughLayerFB(mSession, &passthroughLayerConfig, &mPassthroughLayer)"))
    mPassthroughLayer = XR_NULL_HANDLE;
  OnPassthroughChanged.Emit(this, true);
}

void OpenXR::StopPassthrough()
{
  if (mPassthroughLayer == XR_NULL_HANDLE || !mPassthroughAvailable) return;
  StopPassthroughLayer();
}

// Expects an existing layer, which both callers check. The layer is destroyed but the passthrough
// is only paused, so StartPassthrough can start the same handle again.
void OpenXR::StopPassthroughLayer()
{
  DeviceState& s = State();
  if (s.destroyPassthroughLayer) KE_XR_CHECK(s.destroyPassthroughLayer(mPassthroughLayer));
  // Cleared before the event goes out, so a listener that calls StartPassthrough from its handler
  // gets past the guard there.
  mPassthroughLayer = XR_NULL_HANDLE;
  if (mPassthrough != XR_NULL_HANDLE && s.passthroughPause) KE_XR_CHECK(s.passthroughPause(mPassthrough));
  OnPassthroughChanged.Emit(this, false);
}

// --- Diagnostics

XrBool32 XRAPI_CALL OpenXR::DebugCallback(XrDebugUtilsMessageSeverityFlagsEXT severity,
                                          XrDebugUtilsMessageTypeFlagsEXT, const XrDebugUtilsMessengerCallbackDataEXT* data,
                                          void*)
{
  // Runtime strings, read with a bounded length.
  constexpr size_t kMaxText = 4096;
  // The views point into the runtime's memory, which is valid only during the callback, so the
  // text has to be logged before returning. A string of 5000 characters is cut to 4096, and
  // missing data gives the fixed texts.
  const std::string_view function = data && data->functionName
                                        ? std::string_view(data->functionName, strnlen(data->functionName, kMaxText))
                                        : std::string_view("no function");
  const std::string_view message =
      data && data->message ? std::string_view(data->message, strnlen(data->message, kMaxText)) : "no message";
  switch (severity) {
    case XR_DEBUG_UTILS_MESSAGE_SEVERITY_VERBOSE_BIT_EXT: KE_LOG_TRACE("{}: {}", function, message); break;
    case XR_DEBUG_UTILS_MESSAGE_SEVERITY_INFO_BIT_EXT: KE_LOG_INFO("{}: {}", function, message); break;
    case XR_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT: KE_LOG_WARN("{}: {}", function, message); break;
    case XR_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT: KE_LOG_ERROR("{}: {}", function, message); break;
    // A value that is not exactly one known bit is still logged, as a warning, so that no message
    // is lost.
    default:
      KE_LOG_WARN("missing OpenXR severity handler");
      KE_LOG_WARN("{}: {}", function, message);
      break;
  }
  // OpenXR requires the callback to return XR_FALSE.
  return XR_FALSE;
}

// The name tables take plain integers and need no OpenXR types. Widening to int64_t keeps the
// sign, so an error code of -1 is looked up as -1.
const char* OpenXR::ResultName(XrResult result) { return openxr_names::ResultName(int64_t(result)); }
const char* OpenXR::SessionStateName(XrSessionState state) { return openxr_names::SessionStateName(int64_t(state)); }
const char* OpenXR::StructureTypeName(XrStructureType type) { return openxr_names::StructureTypeName(int64_t(type)); }
const char* OpenXR::ColorSpaceName(int32_t colorSpace) { return openxr_names::ColorSpaceName(colorSpace); }

} // namespace ke::studio
