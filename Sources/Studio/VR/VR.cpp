/*
 * Keeps the table of device factories, the signals that announce devices coming and going, and the
 * backend the devices draw on. CreateInstance copies a factory out of the table, runs it and emits
 * OnCreated; the base destructor emits OnDestroyed, and VRDeviceWatch turns the two signals into a
 * pointer it does not own. The registry's mutex covers the factory table alone, not the signals or
 * the installed backend.
 */
#include "Studio/VR/VR.h"

#include "Core/Log/Log.h"
#include "Render/PreRender/PreRender.h"

#include <mutex>
#include <unordered_map>

namespace ke::studio {

// Defined with the device classes: stores their factories in their fixed order. Called
// from the registry's first use, so the device objects are linked whenever the registry is.
void RegisterBuiltInVRClasses(std::unordered_map<std::string, VR::Factory>& registry);

namespace {

struct Registry
{
  std::mutex mutex;
  std::unordered_map<std::string, VR::Factory> factories;
};

Registry& GetRegistry()
{
  // Function-local: made on first use, also safely under concurrent first use.
  static Registry* registry = [] {
    // Never deleted, so the registry stays usable while other static objects are being destroyed
    // at exit.
    auto* r = new Registry;
    RegisterBuiltInVRClasses(r->factories);
    return r;
  }();
  return *registry;
}

render::BackendBase* gInstalledBackend = nullptr;

} // namespace

TSignal<VR*> VR::OnCreated;
TSignal<> VR::OnDestroyed;
TSignal<VR*, bool> VR::OnPassthroughChanged;
DrawableSize MainWindowDrawableSize;

// The derived part is already gone when this runs, which is why the signal carries no device: a
// receiver may drop its pointer but must not call through it.
VR::~VR() { OnDestroyed.Emit(); }

void VR::RegisterClass(const std::string& className, Factory factory)
{
  if (!factory) {
    KE_LOG_ERROR("VR::RegisterClass: empty factory for {}", className);
    return;
  }
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  r.factories[className] = std::move(factory);
}

bool VR::IsClassRegistered(const std::string& className)
{
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mutex);
  return r.factories.count(className) != 0;
}

VR* VR::CreateInstance(std::string className)
{
  KE_LOG_INFO("creating VR, class name {}", className);
  // Copied under the lock and run after it is released, so a factory that itself uses the registry
  // does not deadlock on the mutex.
  Factory factory;
  {
    Registry& r = GetRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.factories.find(className);
    if (it != r.factories.end()) factory = it->second;
  }
  if (!factory) {
    KE_LOG_ERROR("{} is not a registered VR type", className);
    return nullptr;
  }
  VR* device = factory();
  if (!device || !device->IsInitialized()) KE_LOG_ERROR("creating VR failed, class name {}", className);
  if (!device) return nullptr;
  // Also for a device that failed: receivers test IsInitialized themselves.
  OnCreated.Emit(device);
  return device;
}

const VRPose& VR::DefaultPose()
{
  static const VRPose pose;
  return pose;
}

const VRPose& VR::DefaultGazePose()
{
  static const VRPose pose;
  return pose;
}

const VRControllerState& VR::DefaultControllerState()
{
  static const VRControllerState state;
  return state;
}

render::BackendBase* VRRenderBackend()
{
  return gInstalledBackend ? gInstalledBackend : render::PreRender::Get().GetBackend();
}

void SetVRRenderBackend(render::BackendBase* backend) { gInstalledBackend = backend; }

} // namespace ke::studio

namespace ke::studio {

VRDeviceWatch::VRDeviceWatch()
{
  mCreated = VR::OnCreated.Connect([this](VR* device) {
    if (device && device->IsInitialized()) mDevice = device;
  });
  mDestroyed = VR::OnDestroyed.Connect([this] { mDevice = nullptr; });
}

VRDeviceWatch::~VRDeviceWatch()
{
  // Both callbacks capture this, so they must be gone before the object is.
  VR::OnCreated.Disconnect(mCreated);
  VR::OnDestroyed.Disconnect(mDestroyed);
}

} // namespace ke::studio
