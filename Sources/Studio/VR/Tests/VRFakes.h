/*
 * Replaces the OpenVR and Oculus entry points with objects whose answers are plain fields, so
 * device code can run without a headset or a runtime. A test fills the fields, runs the device
 * code and then reads the recorded calls, submitted handles, descriptions and layers. Queues
 * script answers that change from call to call, and result codes can be set to make a chosen step
 * fail. The Oculus fake needs a current GL context whenever it creates or deletes textures,
 * including in its destructor if any are left.
 */
#pragma once
// Scripted stand-ins for the two runtimes' APIs: they answer from fields the test sets
// and record every call by name. The Oculus one makes real GL textures in the current
// context, so its chains and mirror are drawable and readable.
#define GL_GLEXT_PROTOTYPES 1
#include "Render/Backend/Common/OpenVRApi.h"
#include "Render/Backend/Common/OvrApi.h"

#include <GL/gl.h>

#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

namespace ke::studio::vrtest {

class FakeOpenVRApi : public OpenVRApi
{
public:
  int32_t initError = 0;
  bool systemVersionValid = true;
  bool compositorAvailable = true;
  uint32_t token = 7;
  uint32_t width = 64, height = 48;
  // These arrays are indexed by device number without a range check, so callers must stay below
  // kOpenVRMaxTrackedDevices.
  std::array<OpenVRTrackedDevicePose, kOpenVRMaxTrackedDevices> poses{};
  std::array<bool, kOpenVRMaxTrackedDevices> connected{};
  std::array<uint32_t, kOpenVRMaxTrackedDevices> classes{};
  std::array<int32_t, kOpenVRMaxTrackedDevices> roles{};
  // A device number without an entry makes GetControllerState return false, whatever connected
  // says for it.
  std::map<uint32_t, OpenVRControllerState> controllers;
  std::deque<OpenVREvent> events;
  OpenVRMatrix34 eyeToHead[2];
  OpenVRMatrix44 projection[2];
  std::deque<int32_t> submitResults; // front answers the next Submit; empty: 0
  std::vector<std::string> calls;
  std::vector<std::pair<int32_t, uint64_t>> submitted;
  // Kept apart from calls, so interface lookups do not appear in the call order.
  std::vector<std::string> interfaceLookups;

  uint32_t VR_InitInternal2(int32_t* error, int32_t type, const char*) override
  {
    calls.push_back("VR_InitInternal2(" + std::to_string(type) + ")");
    *error = initError;
    // The token is returned even when initError is set, so the caller has to look at the error
    // value to notice a failure.
    return token;
  }
  bool VR_IsInterfaceVersionValid(const char* v) override
  {
    calls.push_back(std::string("VR_IsInterfaceVersionValid(") + v + ")");
    return systemVersionValid;
  }
  void* VR_GetGenericInterface(const char* v, int32_t* error) override
  {
    interfaceLookups.push_back(v);
    const bool isCompositor = std::string(v) == kOpenVRCompositorVersion;
    *error = 0;
    // A missing compositor is shown by the null result alone; the error value is still 0.
    if (isCompositor && !compositorAvailable) return nullptr;
    // The pointers only tell the two interfaces apart. They lead to plain ints, so nothing may be
    // called through them. A version string other than the compositor's gets the system tag.
    return isCompositor ? static_cast<void*>(&compositorTag) : static_cast<void*>(&systemTag);
  }
  const char* VR_GetVRInitErrorAsEnglishDescription(int32_t e) override
  {
    // Stored in a member because the caller receives a bare pointer, which stays valid until the
    // next description is made.
    description = "fake error " + std::to_string(e);
    return description.c_str();
  }
  void VR_ShutdownInternal() override { calls.push_back("VR_ShutdownInternal"); }
  uint32_t VR_GetInitToken() override { return token; }
  void GetRecommendedRenderTargetSize(uint32_t* w, uint32_t* h) override
  {
    *w = width;
    *h = height;
  }
  OpenVRMatrix44 GetProjectionMatrix(int32_t eye, float n, float f) override
  {
    // The planes are only recorded; the matrix comes from the projection field and does not change
    // with them.
    lastNear = n, lastFar = f;
    return projection[eye];
  }
  OpenVRMatrix34 GetEyeToHeadTransform(int32_t eye) override { return eyeToHead[eye]; }
  bool PollNextEvent(OpenVREvent* e, uint32_t size) override
  {
    // A size other than 64 is answered like an empty queue, so the event stays queued and a
    // polling loop ends.
    if (size != 64 || events.empty()) return false;
    *e = events.front();
    events.pop_front();
    return true;
  }
  bool IsTrackedDeviceConnected(uint32_t i) override { return connected[i]; }
  uint32_t GetTrackedDeviceClass(uint32_t i) override { return classes[i]; }
  int32_t GetControllerRoleForTrackedDeviceIndex(uint32_t i) override { return roles[i]; }
  bool GetControllerState(uint32_t i, OpenVRControllerState* s, uint32_t size) override
  {
    auto it = controllers.find(i);
    if (size != 64 || it == controllers.end()) return false;
    *s = it->second;
    return true;
  }
  int32_t WaitGetPoses(OpenVRTrackedDevicePose* render, uint32_t count, OpenVRTrackedDevicePose*, uint32_t) override
  {
    calls.push_back("WaitGetPoses(" + std::to_string(count) + ")");
    // Copies at most kOpenVRMaxTrackedDevices poses even if count is larger. The second pose array
    // is left untouched.
    for (uint32_t i = 0; i < count && i < kOpenVRMaxTrackedDevices; ++i) render[i] = poses[i];
    return 0;
  }
  int32_t Submit(int32_t eye, const OpenVRTexture* t, const void*, int32_t) override
  {
    calls.push_back("Submit(" + std::to_string(eye) + ")");
    submitted.push_back({eye, t->handle});
    // Each Submit uses up one scripted result. With {1, 0} the first call returns 1, the second 0,
    // and later ones 0 because the queue is empty.
    if (submitResults.empty()) return 0;
    const int32_t r = submitResults.front();
    submitResults.pop_front();
    return r;
  }

  float lastNear = 0, lastFar = 0;

private:
  int systemTag = 0, compositorTag = 0;
  std::string description;
};

class FakeOvrApi : public OvrApi
{
public:
  OvrResult initResult = 0, createResult = 0;
  OvrHmdDesc hmd;
  OvrSizei textureSize{40, 30};
  // The last entry stays in the queue and repeats: with two entries A and B, three reads give A,
  // B, B. An empty queue leaves the caller's struct as it was.
  std::deque<OvrSessionStatus> statuses; // front answers the next status read
  OvrResult statusResult = 0, waitResult = 0, beginResult = 0, endResult = 0, inputResult = 0;
  OvrErrorInfo lastError;
  OvrTrackingState tracking;
  OvrInputState input;
  OvrPosef eyePoses[2];
  // Must be at least 1, because a commit takes the next index modulo the number of textures.
  int32_t chainLength = 3;
  int32_t failChainAt = -1; // the n-th chain creation (0-based) fails
  std::vector<std::string> calls;
  std::vector<OvrTextureSwapChainDesc> chainDescs;
  std::vector<OvrMirrorTextureDesc> mirrorDescs;
  std::vector<OvrLayerEyeFovDepth> endedLayers;
  std::vector<int64_t> endedFrames;

  // Deletes the textures of chains and mirrors that were not destroyed, so the GL context that
  // made them must still be current.
  ~FakeOvrApi() override
  {
    for (auto& [id, chain] : chains)
      if (!chain.textures.empty()) glDeleteTextures(GLsizei(chain.textures.size()), chain.textures.data());
    for (auto& [id, texture] : mirrors) glDeleteTextures(1, &texture);
  }

  OvrResult ovr_Initialize(const OvrInitParams* p) override
  {
    calls.push_back("ovr_Initialize(" + std::to_string(p->flags) + "," + std::to_string(p->requestedMinorVersion) +
                    ")");
    return initResult;
  }
  void ovr_Shutdown() override { calls.push_back("ovr_Shutdown"); }
  void ovr_GetLastErrorInfo(OvrErrorInfo* info) override { *info = lastError; }
  OvrResult ovr_Create(OvrSession* s, uint64_t*) override
  {
    calls.push_back("ovr_Create");
    // A negative result leaves the caller's session untouched, while 0 or more hands out the
    // address of sessionTag as the session.
    if (createResult >= 0) *s = &sessionTag;
    return createResult;
  }
  void ovr_Destroy(OvrSession) override { calls.push_back("ovr_Destroy"); }
  OvrHmdDesc ovr_GetHmdDesc(OvrSession) override { return hmd; }
  OvrSizei ovr_GetFovTextureSize(OvrSession, int32_t, OvrFovPort, float) override { return textureSize; }
  OvrResult ovr_GetSessionStatus(OvrSession, OvrSessionStatus* s) override
  {
    calls.push_back("ovr_GetSessionStatus");
    if (!statuses.empty()) {
      *s = statuses.front();
      if (statuses.size() > 1) statuses.pop_front();
    }
    return statusResult;
  }
  OvrResult ovr_RecenterTrackingOrigin(OvrSession) override
  {
    calls.push_back("ovr_RecenterTrackingOrigin");
    return 0;
  }
  OvrResult ovr_WaitToBeginFrame(OvrSession, int64_t f) override
  {
    calls.push_back("ovr_WaitToBeginFrame(" + std::to_string(f) + ")");
    return waitResult;
  }
  OvrResult ovr_BeginFrame(OvrSession, int64_t f) override
  {
    calls.push_back("ovr_BeginFrame(" + std::to_string(f) + ")");
    return beginResult;
  }
  OvrEyeRenderDesc ovr_GetRenderDesc2(OvrSession, int32_t eye, OvrFovPort fov) override
  {
    OvrEyeRenderDesc d;
    d.eye = eye;
    d.fov = fov;
    // The eyes sit 0.03 to either side of the head. A caller that passes these poses on to
    // GetEyePoses gets them added to the scripted eye positions.
    d.hmdToEyePose.position.x = eye ? 0.03f : -0.03f;
    return d;
  }
  // Differs from the 2.25 that GetEyePoses writes, so the two sources of time can be told apart.
  double ovr_GetPredictedDisplayTime(OvrSession, int64_t) override { return 1.5; }
  OvrTrackingState ovr_GetTrackingState(OvrSession, double, bool) override { return tracking; }
  OvrResult ovr_GetInputState(OvrSession, uint32_t type, OvrInputState* s) override
  {
    calls.push_back("ovr_GetInputState(" + std::to_string(type) + ")");
    *s = input;
    // The input has been copied by now even if inputResult is a failure, so only the result tells
    // the caller not to use it.
    return inputResult;
  }
  OvrResult ovr_GetTextureSwapChainCurrentIndex(OvrSession, OvrTextureSwapChain chain, int32_t* index) override
  {
    *index = chains.at(Id(chain)).current;
    return 0;
  }
  OvrResult ovr_CommitTextureSwapChain(OvrSession, OvrTextureSwapChain chain) override
  {
    // An unknown or destroyed handle makes at() throw, so using a chain after its destruction
    // shows up in the test.
    Chain& c = chains.at(Id(chain));
    // Logs the chain's format and not its handle, which tells a color chain from a depth chain in
    // the call list.
    calls.push_back("ovr_CommitTextureSwapChain(" + std::to_string(c.desc.format) + ")");
    // Moves round the ring: with 3 textures the index goes 0, 1, 2 and back to 0.
    c.current = (c.current + 1) % int32_t(c.textures.size());
    return 0;
  }
  OvrResult ovr_EndFrame(OvrSession, int64_t f, const void*, const OvrLayerHeader* const* layers,
                         uint32_t count) override
  {
    calls.push_back("ovr_EndFrame(" + std::to_string(f) + "," + std::to_string(count) + ")");
    endedFrames.push_back(f);
    // Read only when there is exactly one layer, which must really be an OvrLayerEyeFovDepth
    // because the cast does not check it. The copy lets a test look at the layer after the
    // caller's own is gone.
    if (count == 1) endedLayers.push_back(*reinterpret_cast<const OvrLayerEyeFovDepth*>(layers[0]));
    return endResult;
  }
  void ovr_DestroyTextureSwapChain(OvrSession, OvrTextureSwapChain chain) override
  {
    calls.push_back("ovr_DestroyTextureSwapChain");
    auto it = chains.find(Id(chain));
    // Destroying an unknown handle is recorded but otherwise ignored, unlike the lookups with
    // at().
    if (it == chains.end()) return;
    glDeleteTextures(GLsizei(it->second.textures.size()), it->second.textures.data());
    chains.erase(it);
  }
  void ovr_DestroyMirrorTexture(OvrSession, OvrMirrorTexture mirror) override
  {
    calls.push_back("ovr_DestroyMirrorTexture");
    auto it = mirrors.find(Id(mirror));
    if (it == mirrors.end()) return;
    glDeleteTextures(1, &it->second);
    mirrors.erase(it);
  }
  void GetEyePoses(OvrSession, int64_t, bool, const OvrPosef hmdToEye[2], OvrPosef out[2], double* time) override
  {
    for (int e = 0; e < 2; ++e) {
      out[e] = eyePoses[e];
      // Only the sideways offset is added; the other parts of hmdToEye are ignored. With a
      // scripted x of 1 and offsets of -0.03 and 0.03, the eyes end up at 0.97 and 1.03.
      out[e].position.x += hmdToEye[e].position.x;
    }
    *time = 2.25;
  }
  OvrMatrix4f Matrix4f_Projection(OvrFovPort fov, float n, float f, uint32_t) override
  {
    OvrMatrix4f m;
    m.m[0][0] = 2 / (fov.leftTan + fov.rightTan);
    m.m[1][1] = 2 / (fov.upTan + fov.downTan);
    // Together with the -1 below, this maps the near plane to depth 0 and the far plane to 1. With
    // n = 1 and f = 3 both terms are -1.5: z = -1 gives 0 / 1 = 0, and z = -3 gives 3 / 3 = 1.
    m.m[2][2] = -f / (f - n);
    m.m[2][3] = -f * n / (f - n);
    m.m[3][2] = -1;
    m.m[3][3] = 0;
    return m;
  }
  OvrTimewarpProjectionDesc TimewarpProjectionDesc_FromProjection(OvrMatrix4f m, uint32_t) override
  {
    // Takes the three depth terms that Matrix4f_Projection writes; for n = 1 and f = 3 they are
    // -1.5, -1.5 and -1.
    return {m.m[2][2], m.m[2][3], m.m[3][2]};
  }
  OvrResult ovr_CreateTextureSwapChainGL(OvrSession, const OvrTextureSwapChainDesc* d,
                                         OvrTextureSwapChain* out) override
  {
    chainDescs.push_back(*d);
    // The description is stored before this test, so failed attempts count too. With failChainAt =
    // 1 the first creation succeeds and the second, where the size is 2, returns -1 and leaves out
    // unset. The default of -1 never matches.
    if (int32_t(chainDescs.size()) - 1 == failChainAt) return -1;
    Chain c;
    c.desc = *d;
    c.textures.resize(size_t(chainLength));
    glGenTextures(chainLength, c.textures.data());
    for (GLuint t : c.textures) {
      glBindTexture(GL_TEXTURE_2D, t);
      // Format 12 gets depth and stencil storage and every other format gets RGBA8, so the
      // textures fit what the device code attaches them to.
      if (d->format == 12)
        glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, d->width, d->height, 0, GL_DEPTH_STENCIL,
                     GL_UNSIGNED_INT_24_8, nullptr);
      else
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, d->width, d->height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    // Leaves no 2D texture bound on the active unit, so a binding the caller had there is lost.
    glBindTexture(GL_TEXTURE_2D, 0);
    // Ids start at 1, so a handle is never null, and chains and mirrors draw from the same
    // counter.
    const uintptr_t id = nextId++;
    chains[id] = std::move(c);
    *out = reinterpret_cast<OvrTextureSwapChain>(id);
    return 0;
  }
  OvrResult ovr_GetTextureSwapChainLength(OvrSession, OvrTextureSwapChain chain, int32_t* length) override
  {
    *length = int32_t(chains.at(Id(chain)).textures.size());
    return 0;
  }
  OvrResult ovr_GetTextureSwapChainBufferGL(OvrSession, OvrTextureSwapChain chain, int32_t i, uint32_t* t) override
  {
    *t = chains.at(Id(chain)).textures.at(size_t(i));
    return 0;
  }
  OvrResult ovr_CreateMirrorTextureWithOptionsGL(OvrSession, const OvrMirrorTextureDesc* d,
                                                 OvrMirrorTexture* out) override
  {
    mirrorDescs.push_back(*d);
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, d->width, d->height, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    const uintptr_t id = nextId++;
    mirrors[id] = t;
    *out = reinterpret_cast<OvrMirrorTexture>(id);
    return 0;
  }
  OvrResult ovr_GetMirrorTextureBufferGL(OvrSession, OvrMirrorTexture mirror, uint32_t* t) override
  {
    *t = mirrors.at(Id(mirror));
    return 0;
  }

  // The GL texture names of a live chain, by creation order (0-based).
  std::vector<GLuint> ChainTextures(size_t n) const
  {
    size_t k = 0;
    // Ids only grow and the map is sorted by id, so this walk follows creation order. Destroyed
    // chains no longer count: once the first is gone, n = 0 means the second.
    for (const auto& [id, c] : chains)
      if (k++ == n) return c.textures;
    return {};
  }
  size_t LiveChains() const { return chains.size(); }
  size_t LiveMirrors() const { return mirrors.size(); }
  // With several live mirrors this is the oldest one, since the map is sorted by id.
  GLuint MirrorTexture() const { return mirrors.empty() ? 0 : mirrors.begin()->second; }

private:
  struct Chain
  {
    OvrTextureSwapChainDesc desc;
    std::vector<GLuint> textures;
    int32_t current = 0;
  };
  // Handles are ids cast to pointers, and this turns them back into map keys. They point at
  // nothing and must not be dereferenced.
  static uintptr_t Id(void* p) { return reinterpret_cast<uintptr_t>(p); }
  int sessionTag = 0;
  uintptr_t nextId = 1;
  std::map<uintptr_t, Chain> chains;
  std::map<uintptr_t, GLuint> mirrors;
};

} // namespace ke::studio::vrtest
