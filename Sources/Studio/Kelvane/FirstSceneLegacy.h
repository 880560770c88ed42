// The legacy layer's records: the user control record one user hands the server each
// frame (its held keys, the previous frame's keys, the pick ray through the mouse, the
// camera-follow flag) and the state the server keeps per user beside it (the bound
// vehicle slot, the vehicle's renderer entity, the editing tool, the permission); a
// vehicle's driving accumulator; the vehicle report of a loaded scene and its listener,
// and the vehicle creator a loaded scene hands its set-up object to.
//
// The server's own user fills its record from the studio's input; a client's record
// arrives through the voxel stream and is taken in by AcceptClientLegacyControl, which
// copies only the keys, a checked pick ray and the follow flag: what a user is bound to
// and which tool it holds are the server's to decide, never the client's.
#pragma once

#include "Studio/Server/ClientPermission.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace LegacyPhysics {
class DemoVehicleSetup;
}

namespace ke::studio {

// Key codes as ke::Input numbers them (SDL scancodes).
namespace LegacyKey {
enum : uint32_t {
  C = 6,
  H = 11,
  I = 12,
  J = 13,
  K = 14,
  M = 16,
  O = 18,
  P = 19,
  U = 24,
  Space = 44,
  Comma = 54,
  Period = 55,
};
} // namespace LegacyKey

// A ray in voxel units (8192 to the metre): origin, unit direction, length.
struct LegacyPickRay
{
  float origin[3] = {0, 0, 0};
  float direction[3] = {0, 0, 0};
  float length = 0.0f;
};

// The record, fields in their wire order.
struct LegacyUserControl
{
  static constexpr uint32_t kKeyCount = 256;
  static constexpr int32_t kSlotCount = 16;
  // 300 m: the reach of the pick ray.
  static constexpr float kPickRayLength = 2457600.0f;

  uint8_t valid = 0;
  uint64_t keys[4] = {};
  LegacyPickRay pickRay;
  uint64_t prevKeys[4] = {};
  uint32_t follow = 0;
  int32_t slot = -1;   // the bound vehicle slot: -1, or anything outside 0..15, none
  int32_t toolId = 0;  // the current editing tool (this computer only)
  int32_t entity = -1; // the bound vehicle's renderer entity, -1 none

  static bool Bit(const uint64_t bits[4], uint32_t key) { return key < kKeyCount && (bits[key >> 6] >> (key & 63)) & 1u; }
  bool IsHeld(uint32_t key) const { return Bit(keys, key); }
  // Down in this frame and up in the previous one: true for exactly one frame per press.
  bool IsPressed(uint32_t key) const { return Bit(keys, key) && !Bit(prevKeys, key); }
  void SetKey(uint32_t key, bool held)
  {
    if (key >= kKeyCount) return;
    const uint64_t bit = uint64_t(1) << (key & 63);
    keys[key >> 6] = held ? keys[key >> 6] | bit : keys[key >> 6] & ~bit;
  }
  void ClearKeys()
  {
    for (uint64_t& w : keys) w = 0;
  }
  void StoreHistory()
  {
    for (int i = 0; i < 4; ++i) prevKeys[i] = keys[i];
  }
  // The bound slot when it is one of the 16 (negative values compare as large).
  bool HasSlot() const { return uint32_t(slot) < uint32_t(kSlotCount); }
};

// A user: -1 is the server's own, 0..63 the voxel stream's client indices.
constexpr int32_t kLegacyServerUser = -1;
constexpr int32_t kLegacyMaxClients = 64;
// The server user's GID: all bits set but the lowest.
constexpr uint64_t kLegacyServerGid = ~uint64_t(0) - 1;
constexpr uint64_t kLegacyFreeGid = ~uint64_t(0);

// What the server keeps of one connected client: the record (keys, pick ray and follow
// flag as last taken from the client; slot, entity and tool the server's own), the GID it
// was taken for and the permission the server granted that client.
struct LegacyClientControlState
{
  uint64_t gid = kLegacyFreeGid;
  LegacyUserControl control;
  ClientPermission permission = ClientPermission::View;
  bool InUse() const { return gid != kLegacyFreeGid; }
};

// One vehicle's driving input of a frame, rebuilt every frame: the four pedal amounts,
// the pick-ray request (the vehicle is placed along the ray) and the fields the game
// core's vehicle control reads. After the control ran, `reported` holds where the
// vehicle is (voxel units), its heading and its size (voxel units).
struct LegacyDriveAccumulator
{
  uint32_t mode = 82;
  float fallHeightM = -5.0f;
  float rayLengthM = 200.0f;
  float left = 0.0f, right = 0.0f, forward = 0.0f, backward = 0.0f;
  uint8_t pickRayFlag = 0;
  LegacyPickRay pickRay;
  uint8_t enforcePosition = 0;
  struct Report
  {
    float position[3] = {0, 0, 0};
    float direction[3] = {0, 0, 0};
    float length = 0.0f;
  } reported;

  // Pedals or a pick ray: someone drives the vehicle in this frame.
  bool Driven() const;
};

// The vehicles of a loaded scene as announced to an embedding host: the vehicle's object
// and the (object, renderer entity) pairs of it and of its parts that are drawn.
struct LegacyVehicleReport
{
  int32_t vehicle = -1;
  std::vector<std::pair<int32_t, int32_t>> parts;
};
class ILegacyVehicleListener
{
public:
  virtual ~ILegacyVehicleListener() = default;
  virtual void OnLegacyVehicle(const LegacyVehicleReport& report) = 0;
};

// Whoever builds vehicles for a loaded scene: it is handed the set-up object, whose
// presets (CreateDemoCar ... CreateDemoTank) it calls with the names it chooses.
class ILegacyVehicleCreator
{
public:
  virtual ~ILegacyVehicleCreator() = default;
  virtual void CreateLegacyVehicles(LegacyPhysics::DemoVehicleSetup& setup) = 0;
};

// The world's own creator: the demo vehicles a run asks for with "demo-vehicles", a comma
// list of preset:name (presets car, van, truck, six-wheeler, rover, tank). Each new hull
// takes the next vehicle slot, so the vehicle control drives it; a name already in the
// legacy scene is not built again.
class PresetVehicleCreator : public ILegacyVehicleCreator
{
public:
  struct Request
  {
    std::string preset;
    std::string name;
  };
  // Malformed entries and unknown presets are logged and left out.
  static std::vector<Request> ParseRequests(const std::string& text);
  explicit PresetVehicleCreator(std::vector<Request> requests) : mRequests(std::move(requests)) {}
  void CreateLegacyVehicles(LegacyPhysics::DemoVehicleSetup& setup) override;
  const std::vector<Request>& Requests() const { return mRequests; }

private:
  std::vector<Request> mRequests;
};

// Whether a pick ray may be used: every value finite, the length not negative and the
// direction not zero. A usable ray gets its direction normalised.
bool SanitizeLegacyPickRay(LegacyPickRay& ray);

// Takes a client's record into the server's state of that client: keys, the pick ray
// (refused, and left empty, unless usable) and the follow flag. The bound slot, entity
// and tool stay the server's. A state taken for another GID starts afresh. False when
// the pick ray was refused.
bool AcceptClientLegacyControl(LegacyClientControlState& state, uint64_t gid, const LegacyUserControl& fromClient);

} // namespace ke::studio
