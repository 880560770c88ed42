// ke::scene::PointLight (711): a coloured point light at its object, its flat per-frame
// record in world space, the binary record, the tree form, the script class and the
// point-light sync payload (sync item 9) the server sends and the client applies.
#pragma once

#include "Core/Guid.h"
#include "Core/Math/Color.h"
#include "Scene/Component.h"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace ke {
class XFile;
}

namespace ke::scene {

struct PointLightRecord
{
  Guid componentUid;
  Guid objectUid;
  Guid anchorUid;
  float anchorLocalPos[3] = {0, 0, 0};
  float worldPos[3] = {0, 0, 0};
  Colorf color{1.0f, 1.0f, 1.0f, 1.0f};
  float intensity = 1.0f;
  float radius = 10.0f;
  float inner = 0.0f;
  float falloff = 2.0f;
  bool shadows = false;
};

class PointLight : public Component
{
public:
  static constexpr uint16_t kType = 711;
  // The sync payload's sizes: one record's core and the extension this writer emits.
  static constexpr uint64_t kSyncCoreBytes = 72;
  static constexpr uint16_t kSyncExtensionBytes = 29;

  uint16_t GetType() const override { return kType; }
  bool IsOnePerObject() const override { return false; }
  void PushToLua(lua_State* L) const override;
  void XSer(XNode& node) override;
  void XSave(XFile& file) const override;
  void XLoad(XFile& file) override;
  uint64_t GetMemoryFootprint() const override { return sizeof(PointLight); }

  // Fills out for an active light with a transform; false leaves it out of the frame.
  bool ToLightRecord(PointLightRecord& out);
  // Every field but colour alpha; a NaN float never compares equal.
  static bool SyncRecordEquals(const PointLightRecord& a, const PointLightRecord& b);
  static void WriteSync(XFile& out, bool full, const std::vector<PointLightRecord>& changed,
                        const std::vector<Guid>& removed);
  // One payload. Counts are checked against the bytes left before a list is sized and
  // the outputs are written only once the whole payload has been read, so a short or
  // hostile payload throws the XFile load error and changes nothing.
  static void ReadSync(XFile& in, bool& full, std::vector<PointLightRecord>& records, std::vector<Guid>& removed);

  // The script setters' limits.
  void ScriptSetIntensity(float v) { mIntensity = v > 0.0f ? v : 0.0f; }
  void ScriptSetRadius(float v) { mRadius = v > 0.0f ? v : 0.0f; }
  void ScriptSetInner(float v) { mInner = v > 0.0f ? v : 0.0f; }
  void ScriptSetFalloff(float v) { mFalloff = v > 0.01f ? v : 0.01f; }

  static void LuaReg(lua_State* L);

  Colorf mColor{1.0f, 1.0f, 1.0f, 1.0f};
  float mIntensity = 1.0f;
  float mRadius = 10.0f;
  float mInner = 0.0f;
  float mFalloff = 2.0f;
  bool mShadows = false;
};

// The server's change detection of the light list: the previous frame's records by
// component id, so an unchanged light costs one lookup and one comparison.
class PointLightSyncSender
{
public:
  // Appends the changes since the previous call to out and remembers records; false,
  // with nothing written, when nothing changed.
  bool WriteChanges(const std::vector<PointLightRecord>& records, XFile& out);
  // The full list for one joining client; the remembered frame is not touched.
  static void WriteFull(const std::vector<PointLightRecord>& records, XFile& out);

private:
  struct Entry
  {
    PointLightRecord record;
    uint64_t frame = 0; // the call that last saw the light
  };
  // Kept across calls, so a frame of unchanged lights allocates nothing.
  std::unordered_map<Guid, Entry, GuidHash> mPrevious;
  uint64_t mFrame = 0;
  std::vector<PointLightRecord> mChanged;
  std::vector<Guid> mRemoved;
};

} // namespace ke::scene
