// The wire forms of the records the particle sync message carries: little-endian, every
// float an IEEE f32. A load that runs out of data throws the XFile load error.
#include "Scene/Particles/ParticleRecords.h"

#include "Core/XFile.h"

namespace ke::scene {

namespace {

void Put(XFile& f, float v) { f.WriteRaw4(v); }
void Put(XFile& f, const TVector3<float>& v)
{
  Put(f, v.x);
  Put(f, v.y);
  Put(f, v.z);
}
void Put(XFile& f, const Rangef& r)
{
  Put(f, r.a);
  Put(f, r.b);
}
void Put(XFile& f, const Colorf& c)
{
  Put(f, c.r);
  Put(f, c.g);
  Put(f, c.b);
  Put(f, c.a);
}

void Get(XFile& f, float& v) { f.ReadRaw4(v); }
void Get(XFile& f, TVector3<float>& v)
{
  Get(f, v.x);
  Get(f, v.y);
  Get(f, v.z);
}
void Get(XFile& f, Rangef& r)
{
  Get(f, r.a);
  Get(f, r.b);
}
void Get(XFile& f, Colorf& c)
{
  Get(f, c.r);
  Get(f, c.g);
  Get(f, c.b);
  Get(f, c.a);
}

} // namespace

// The flags go out ahead of the optional fields because Load uses them to know which follow. The
// two functions must test the same flags in the same order.
void ParticleEmitCommand::Save(XFile& f) const
{
  f.WriteU8(kind);
  f.WriteU8(flags);
  f.WriteU32(count);
  // An index of -1 travels as 0xFFFFFFFF and is cast back to -1 on load.
  f.WriteU32(uint32_t(emitterIndex));
  if (flags & HasPosition) Put(f, position);
  if (flags & HasDirection) Put(f, direction);
  if (flags & HasSpeed) Put(f, speed);
  if (flags & HasSize) Put(f, size);
  if (flags & HasLifetime) Put(f, lifetime);
  if (flags & HasColors) {
    Put(f, color);
    Put(f, color2);
  }
  if (kind == kAlong) {
    Put(f, endPosition);
    Put(f, travelTime);
  }
}

void ParticleEmitCommand::Load(XFile& f)
{
  *this = ParticleEmitCommand{};
  // Fields whose flag is clear are not on the wire, so they keep these fixed values and nothing
  // from the object's former content.
  emitterIndex = -1;
  speed = size = lifetime = Rangef{0, 0};
  color = color2 = Colorf{0, 0, 0, 0};
  kind = f.ReadU8();
  // An unknown kind is taken as a plain emit, which also means the end position and travel time
  // below are not read for it.
  if (kind > kAlong) kind = kEmit;
  flags = f.ReadU8();
  count = f.ReadU32();
  // Limits what a message can ask for; the bytes that follow do not depend on the count, so
  // capping it does not disturb the reading.
  if (count > kMaxWireCount) count = kMaxWireCount;
  emitterIndex = int32_t(f.ReadU32());
  if (flags & HasPosition) Get(f, position);
  if (flags & HasDirection) Get(f, direction);
  if (flags & HasSpeed) Get(f, speed);
  if (flags & HasSize) Get(f, size);
  if (flags & HasLifetime) Get(f, lifetime);
  if (flags & HasColors) {
    Get(f, color);
    Get(f, color2);
  }
  if (kind == kAlong) {
    Get(f, endPosition);
    Get(f, travelTime);
  }
}

void ParticleEmitRequest::Save(XFile& f) const
{
  f.WriteU32(firstId);
  f.WriteU32(count);
  f.WriteU32(frame);
  // Sent as 16 bits: -1 becomes 0xFFFF and returns as -1 through the int16_t cast in Load.
  f.WriteU16(uint16_t(emitterIndex));
  f.WriteU8(generation);
  Put(f, position);
  Put(f, rotation.x);
  Put(f, rotation.y);
  Put(f, rotation.z);
  Put(f, rotation.w);
  Put(f, inheritedVelocity);
  Put(f, startAge);
  // The command comes last because its length varies with its flags and kind; the fields before it
  // take a fixed 59 bytes.
  command.Save(f);
}

void ParticleEmitRequest::Load(XFile& f)
{
  *this = ParticleEmitRequest{};
  rotation = TQuaternion<float>{0, 0, 0, 0};
  firstId = f.ReadU32();
  count = f.ReadU32();
  frame = f.ReadU32();
  emitterIndex = int16_t(f.ReadU16());
  generation = f.ReadU8();
  Get(f, position);
  Get(f, rotation.x);
  Get(f, rotation.y);
  Get(f, rotation.z);
  Get(f, rotation.w);
  Get(f, inheritedVelocity);
  Get(f, startAge);
  command.Load(f);
}

// A record is a fixed 37 bytes: 9 for id, frame and kind, and 28 for seven floats. A keyframe of
// 300 particles thus holds 11,100 bytes of records.
void ParticleStateRecord::Save(XFile& f) const
{
  f.WriteU32(id);
  f.WriteU32(frame);
  f.WriteU8(kind);
  Put(f, position);
  Put(f, velocity);
  Put(f, age);
}

void ParticleStateRecord::Load(XFile& f)
{
  *this = ParticleStateRecord{};
  id = f.ReadU32();
  frame = f.ReadU32();
  kind = f.ReadU8();
  Get(f, position);
  Get(f, velocity);
  Get(f, age);
}

} // namespace ke::scene
