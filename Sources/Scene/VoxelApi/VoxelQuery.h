// Voxel collision queries: one ray or one capsule against the voxel volumes of the
// voxel-volume renderer, restricted by a filter of scene objects, answering at most one
// hit. Runs on the frame thread inside the caller's phase; a VVCollision and its Filter
// keep a plain pointer to their scene and must not outlive it.
#pragma once

#include "Core/Math/Color.h"
#include "Core/Math/Vector.h"
#include "Scene/ObjectLink.h"
#include "Scene/SceneEnums.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace KERendVolume {
struct CDRay;
struct CDCapsule;
struct CDResult;
struct CDParams;
class KEVVRendererWithCD;
} // namespace KERendVolume

namespace ke {
class XFile;
class XNode;
} // namespace ke

namespace ke::scene {

class Object;
class Scene;


struct Hit
{
  static constexpr uint16_t kType = 602;
  static constexpr uint16_t kVersion = 2;

  // Refuses a destroyed object ("Hit::LuaSetObject - can't set destroyed object"); an
  // empty reference empties the link.
  void LuaSetObject(const std::shared_ptr<Object>& object);
  void XSave(XFile& file) const;
  void XLoad(XFile& file);
  void XSer(XNode& node);

  TVector3<float> pos{0, 0, 0};
  TVector3<float> normal{0, 0, 0};
  Colorf color{1, 1, 1, 1};
  ObjectLink obj;
  float distance = 0;
  std::string material;
  HitType type = HitType::Invalid;
  bool hasNormal = false;
  bool hasColor = false;
  bool hasMaterial = false;
  // Only chooses the text of the not-read errors.
  bool fromServerRaycast = false;
};

class Filter
{
public:
  static constexpr uint16_t kType = 601;
  explicit Filter(Scene* scene) : scene(scene) {}

  Scene* scene;
  // Stored and shown to scripts; the queries do not read them.
  bool useStatic = true;
  bool useNotStatic = true;
  bool useTmpStatic = false;
  bool useTmpNotStatic = false;
  std::vector<std::shared_ptr<Object>> ignoreList;
  std::vector<std::shared_ptr<Object>> forceList;
};

// World units; dir is the unit direction from the first towards the second end point.
struct VVCapsule
{
  TVector3<float> start{0, 0, 0};
  TVector3<float> dir{0, 1, 0};
  float length = 0;
  float radius = 0;
};

// The renderer's four query entry points, so that tests can record what is sent.
class VVQueryTarget
{
public:
  virtual ~VVQueryTarget() = default;
  virtual int32_t CDRaycast(const uint32_t* ids, uint64_t count, KERendVolume::CDRay* ray,
                            KERendVolume::CDResult* result, const KERendVolume::CDParams* params) = 0;
  virtual int32_t CDWithVVRay(KERendVolume::CDRay* ray, KERendVolume::CDResult* result,
                              const KERendVolume::CDParams* params, const uint32_t* skip, uint64_t skipCount) = 0;
  virtual int32_t CDCapsuleOverlaps(const uint32_t* ids, uint64_t count, KERendVolume::CDCapsule* capsule,
                                    KERendVolume::CDResult* result, const KERendVolume::CDParams* params) = 0;
  virtual int32_t CDWithVVCapsule(KERendVolume::CDCapsule* capsule, KERendVolume::CDResult* result,
                                  const KERendVolume::CDParams* params, const uint32_t* skip,
                                  uint64_t skipCount) = 0;
};

// The queries of one renderer (the global one when none is given).
class RendererQueryTarget final : public VVQueryTarget
{
public:
  explicit RendererQueryTarget(KERendVolume::KEVVRendererWithCD* renderer = nullptr) : mRenderer(renderer) {}
  int32_t CDRaycast(const uint32_t* ids, uint64_t count, KERendVolume::CDRay* ray, KERendVolume::CDResult* result,
                    const KERendVolume::CDParams* params) override;
  int32_t CDWithVVRay(KERendVolume::CDRay* ray, KERendVolume::CDResult* result, const KERendVolume::CDParams* params,
                      const uint32_t* skip, uint64_t skipCount) override;
  int32_t CDCapsuleOverlaps(const uint32_t* ids, uint64_t count, KERendVolume::CDCapsule* capsule,
                            KERendVolume::CDResult* result, const KERendVolume::CDParams* params) override;
  int32_t CDWithVVCapsule(KERendVolume::CDCapsule* capsule, KERendVolume::CDResult* result,
                          const KERendVolume::CDParams* params, const uint32_t* skip, uint64_t skipCount) override;

private:
  KERendVolume::KEVVRendererWithCD& Renderer() const;
  KERendVolume::KEVVRendererWithCD* mRenderer;
};

// Where the queries go: the global renderer unless replaced; null restores it.
VVQueryTarget& GetVVQueryTarget();
void SetVVQueryTarget(VVQueryTarget* target);

// At most 10 lines per 30-second window, the window opened by the first line after
// the previous one ended.
class WarningLimiter
{
public:
  bool Allow(double nowS);

private:
  bool mStarted = false;
  double mWindowStartS = 0;
  uint32_t mCount = 0;
};

// Scene records shown to scripts.
struct Overlap
{
  static constexpr uint16_t kType = 606;
  TVector3<float> center{0, 0, 0};
  float radius = 0;
  std::shared_ptr<Object> obj;
  std::shared_ptr<class Shape> shape;
};

struct PhysSimEvent
{
  static constexpr uint16_t kType = 607;
  TVector3<float> pos{0, 0, 0};
  TVector3<float> impactNormal{0, 0, 0};
  TVector3<float> cldeeNormal{0, 0, 0};
  std::shared_ptr<Object> cldr;
  std::shared_ptr<Object> cldee;
  float size = 0;
  std::string cldeeMaterial;
  PhysSimEventType eventType = PhysSimEventType::Unspecified;
  HitType targetType = HitType::Invalid;
};

// Rays cast through a query on behalf of an owner that publishes their count and time
// itself, once per batch.
struct RaycastTally
{
  uint32_t rays = 0;
  double seconds = 0;
};

class VVCollision
{
public:
  static constexpr uint16_t kType = 603;
  explicit VVCollision(Scene* scene);

  std::optional<Hit> Raycast(const TVector3<float>& pos, const TVector3<float>& dir);
  std::optional<Hit> CapsuleOverlap(const VVCapsule& capsule);
  // The filter's object lists as renderer entity ids (client scenes translate the server
  // ids); throws "use either forceList or ignoreList, not both" when both resolve.
  void CheckFilter(std::vector<int32_t>& ignoreIds, std::vector<int32_t>& forceIds);
  // The settings both queries send.
  KERendVolume::CDParams MakeParams() const;
  uint32_t VisibilityMask() const;

  Scene* scene;
  std::shared_ptr<Filter> filter;
  float detectionGeometryDetail = 0.01f;
  float traversalStopVxSize = 0.05f;
  bool globalVisibleLocalVisible = true;
  bool globalInvisibleLocalVisible = false;
  bool globalVisibleLocalInvisible = false;
  bool globalInvisibleLocalInvisible = false;
  TVector3<float> rayPos{0, 0, 0};
  TVector3<float> rayDir{1, 0, 0};
  // When set, each Raycast counts and times itself here instead of in the statistics
  // ("VV-Raycasts", "VV-Raycasts-Total", "SUFi/VV-Raycasts"), whose lock a batch of
  // thousands of rays would otherwise take three times a ray.
  RaycastTally* tally = nullptr;

private:
  std::optional<Hit> CastRay(const TVector3<float>& pos, const TVector3<float>& dir);
};

} // namespace ke::scene
