// Particle records from scene files and the server's sync settings: the emit parameters,
// the four emitters and the ten updaters, in their binary and tree forms. A loaded record
// must keep its limits, step without harm, and load again to the same bytes.
#include "FuzzCommon.h"

#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Particles/ParticleEmitter.h"
#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticlePool.h"
#include "Scene/Particles/ParticleUpdater.h"

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ke::scene;

// Turns the input into one particle record, checks it and puts it to work. Record builds the
// single object that the first byte names and passes each call on to it. The limit checks run
// first, then the Use overloads draw from, update or apply the object. Emitters and updaters end
// with a binary round trip, whichever form they were read from. Updaters share one static pool, so
// what they write to it carries over to later inputs.
void CheckLimits(const ParticleEmitterParams& p)
{
  // The negated tests let NaN through, since NaN < 0 is false, while -1 fails. lifetime.b has no
  // test here.
  ke::fuzz::Require(!(p.size.a < 0) && !(p.size.b < 0) && !(p.lifetime.a < 0), "ranges at least 0");
  ke::fuzz::Require(!(p.spreadAngle < 0 || p.spreadAngle > 180), "spreadAngle 0..180");
  ke::fuzz::Require(uint8_t(p.shape) <= 4, "a known shape");
  ke::fuzz::Require(!(p.shapeRadius < 0) && !(p.inheritVelocity < 0 || p.inheritVelocity > 1), "shape limits");
}

// The limits hold after every load, one that threw half-way included.
void CheckLimits(const ParticleEmitter& e)
{
  CheckLimits(*e.params);
  if (auto* t = dynamic_cast<const ParticleEmitterTime*>(&e))
    ke::fuzz::Require(!(t->delay.a < 0) && t->count.a >= 0 && t->count.b >= 0, "Time limits");
  if (auto* s = dynamic_cast<const ParticleEmitterSub*>(&e))
    ke::fuzz::Require(s->generation <= 8 && uint8_t(s->trigger) <= 2, "Sub limits");
}

void CheckLimits(const ParticleUpdater& u)
{
  // radius >= 0 refuses NaN, unlike the negated falloff test, which lets it pass. An updater that
  // none of these casts match passes unchecked.
  if (auto* l = dynamic_cast<const ParticleUpdaterLights*>(&u))
    ke::fuzz::Require(l->maxLights >= 1 && l->maxLights <= 64 && l->radius >= 0 && !(l->falloff < 0.1f),
                      "Lights limits");
  if (auto* t = dynamic_cast<const ParticleUpdaterTurbulence*>(&u))
    ke::fuzz::Require(t->strength >= 0 && t->frequency >= 0, "Turbulence limits");
  if (auto* d = dynamic_cast<const ParticleUpdaterDrag*>(&u)) ke::fuzz::Require(d->drag >= 0, "Drag limits");
}

void Use(ParticleEmitterParams& p)
{
  CheckLimits(p);
  uint64_t state = 1;
  TVector3<float> out;
  for (int i = 0; i < 4; ++i) {
    (void)p.RandomColor(state);
    (void)p.RandomSize(state);
    (void)p.SampleShape({1, 0, 0}, {0, 0, 1}, state, out);
  }
}

ParticlePool& Pool()
{
  static ParticlePool pool = [] {
    ParticlePool p;
    p.Resize(16);
    uint32_t first = 0;
    p.Allocate(16, first);
    for (uint32_t i = 0; i < 16; ++i) {
      p.id[i] = i;
      p.position[i] = {float(i) * 1e6f, -float(i), 0.5f};
      // Lifetimes repeat 0, 1, 2 against an age of 0.5, so the updaters meet particles with a zero
      // lifetime, halfway through and a quarter through.
      p.lifetime[i] = float(i % 3);
      p.age[i] = 0.5f;
      p.color[i] = p.startColor[i] = {1, 1, 1, 1};
      p.size[i] = p.startSize[i] = 1;
    }
    return p;
  }();
  return pool;
}

// fresh must be a new object of value's own concrete type. Saved bytes are compared instead of
// fields, so a NaN that survives the trip still counts as equal.
template <typename T>
void RoundTrip(const T& value, const std::shared_ptr<T>& fresh)
{
  ke::XFile a;
  value.XSave(a);
  try {
    fresh->XLoad(a);
  } catch (const std::runtime_error&) {
    ke::fuzz::Require(false, "a saved record loads again");
  }
  ke::XFile b;
  fresh->XSave(b);
  ke::fuzz::Require(a.data == b.data, "a saved record loads to the same bytes");
}

void Use(ParticleEmitter& e)
{
  CheckLimits(e);
  uint64_t state = 2;
  e.Burst();
  (void)e.Update(0.02f, state);
  (void)e.Update(1.0f, state);
  if (auto* d = dynamic_cast<ParticleEmitterDistance*>(&e)) {
    float offset = 0;
    (void)d->EmitForDistance(3.5f, offset);
  }
  auto copy = e.Clone();
  // Compares pointers, not contents: shared parameters would let a change to the clone reach the
  // original.
  ke::fuzz::Require(copy->params != e.params, "a clone owns its parameters");
  // Runs last, so it saves the emitter as the burst and the updates left it.
  RoundTrip<ParticleEmitter>(e, ParticleEmitter::Create(e.GetType()));
}

void Use(ParticleUpdater& u)
{
  CheckLimits(u);
  ParticleUpdateContext ctx;
  ctx.dt = 0.02f;
  ctx.time = 12.5;
  u.Apply(Pool(), ctx);
  if (auto* l = dynamic_cast<ParticleUpdaterLights*>(&u)) {
    ke::fuzz::Require(l->maxLights >= 1 && l->maxLights <= 64, "maxLights 1..64");
    std::vector<ParticleLight> lights;
    const uint32_t n = l->CollectLights(Pool(), [](uint32_t i) { return Pool().position[i]; }, lights, 128);
    ke::fuzz::Require(n == lights.size() && n <= l->maxLights, "lights within the budget");
  }
  RoundTrip<ParticleUpdater>(u, ParticleUpdater::Create(u.GetType()));
}

// 0 the emit parameters, 1..4 the emitters, 5..14 the updaters.
struct Record
{
  // The constructor sets exactly one of the three. The methods below test params, then emitter,
  // and take updater as given.
  std::shared_ptr<ParticleEmitterParams> params;
  std::shared_ptr<ParticleEmitter> emitter;
  std::shared_ptr<ParticleUpdater> updater;

  explicit Record(unsigned kind)
  {
    // The shifted first byte is 0..127, so kinds repeat: byte 42 gives 21, then 6, the second
    // entry of the updater table.
    kind %= 15;
    if (kind == 0) params = std::make_shared<ParticleEmitterParams>();
    else if (kind <= 4) emitter = ParticleEmitter::GetTypeTable()[kind - 1].create();
    else updater = ParticleUpdater::GetTypeTable()[kind - 5].create();
  }
  void XLoad(ke::XFile& f)
  {
    if (params) params->XLoad(f);
    else if (emitter) emitter->XLoad(f);
    else updater->XLoad(f);
  }
  void XSer(ke::XNode& n)
  {
    if (params) params->XSer(n);
    else if (emitter) emitter->XSer(n);
    else updater->XSer(n);
  }
  void CheckLimits() const
  {
    if (params) ::CheckLimits(*params);
    else if (emitter) ::CheckLimits(*emitter);
    else ::CheckLimits(*updater);
  }
  void Use()
  {
    if (params) ::Use(*params);
    else if (emitter) ::Use(*emitter);
    else ::Use(*updater);
  }
};

} // namespace

// The first byte: bit 0 the form (0 binary, 1 tree), the rest the record kind.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  ke::fuzz::EnsureTypes();
  if (size == 0) return 0;
  Record r(data[0] >> 1);
  if (data[0] & 1) {
    ke::XNode document;
    if (!ke::XNode::LoadXMLFileStr(document, ke::fuzz::Text(data + 1, size - 1), "fuzz.xml")) return 0;
    ke::XNode& root = document.GetRoot();
    // The record is the root's first child; a root without children is read as the record itself.
    // No exception is caught here, so one from XSer ends the run as a failure.
    r.XSer(root.children.empty() ? root : *root.children[0]);
    r.Use();
    ke::XNode written;
    written.name = "record";
    r.XSer(written);
    std::string text;
    (void)ke::XNode::BuildXMLText(written, "", text);
    return 0;
  }
  ke::XFile file(data + 1, size - 1);
  try {
    r.XLoad(file);
  } catch (const std::runtime_error&) {
    // Only the limits are tested on a half-loaded record; it is not used or saved afterwards.
    r.CheckLimits();
    return 0; // the owner drops a record that fails to load
  }
  r.Use();
  return 0;
}
