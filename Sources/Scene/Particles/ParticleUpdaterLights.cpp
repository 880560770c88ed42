/*
 * Turns live particles into point lights and keeps the settings for that in range. CollectLights
 * chooses candidates from the pool, by particle id or by brightness, asks EvaluateLight for colour
 * and reach, and takes the position from the caller's callback. Neither changes the pool or the
 * updater, so nothing is remembered from one call to the next. The binary and node loaders can put
 * raw values in the fields, so both finish with ApplyLimits, which passes them through the setters
 * again.
 */
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "Scene/Particles/ParticleEmitterParams.h"
#include "Scene/Particles/ParticlePool.h"
#include "Scene/Particles/ParticleUpdater.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace ke::scene {

Interp ParticleUpdaterLights::LightsCurve()
{
  Interp c;
  c.keys = {Interp::Key{{0, 0}}, Interp::Key{{0.1f, 1}}, Interp::Key{{0.7f, 1}}, Interp::Key{{1, 0}}};
  return c;
}

void ParticleUpdaterLights::SetIntensity(float v) { intensity = LimitAtLeast0(v); }
void ParticleUpdaterLights::SetRadius(float v) { radius = LimitAtLeast0(v); }
void ParticleUpdaterLights::SetInner(float v) { inner = LimitAtLeast0(v); }
// Held to 0.1..16: 20 is stored as 16, and 0 as 0.1.
void ParticleUpdaterLights::SetFalloff(float v) { falloff = v > 16 ? 16 : (v < 0.1f ? 0.1f : v); }

void ParticleUpdaterLights::SetSelectionByName(std::string_view name)
{
  // Exact, case-sensitive match. The throw comes before any assignment, so an unknown name leaves
  // the selection as it was.
  if (name == "Spread") selection = Selection::Spread;
  else if (name == "Brightest") selection = Selection::Brightest;
  else
    throw std::runtime_error("ParticleUpdaterLights.selection: unknown selection '" + std::string(name) +
                             "' (Spread, Brightest)");
}

void ParticleUpdaterLights::ApplyLimits()
{
  SetMaxLights(maxLights);
  if (uint8_t(selection) != 1) selection = Selection::Spread;
  SetIntensity(intensity);
  SetRadius(radius);
  SetInner(inner);
  SetFalloff(falloff);
}

bool ParticleUpdaterLights::EvaluateLight(const ParticlePool& p, uint32_t i, ParticleLight& out) const
{
  // A lifetime of 0 or less counts as the end of life, which also avoids dividing by zero. Age 1
  // of lifetime 4 gives t = 0.25.
  float t = p.lifetime[i] > 0 ? p.age[i] / p.lifetime[i] : 1.0f;
  t = t < 0 ? 0 : (t > 1 ? 1 : t);
  float k = curve.GetValue(t) * intensity;
  const TVector4<float>& pc = p.color[i];
  if (fadeWithAlpha) k *= pc.w;
  // Written as a negated test so that NaN is refused along with zero and negative strengths.
  if (!(k > 0)) return false;
  const float src[3] = {useParticleColor ? pc.x : color.r, useParticleColor ? pc.y : color.g,
                        useParticleColor ? pc.z : color.b};
  // From here on `out` is modified even if a later test returns false, so a caller must ignore it
  // then.
  for (int c = 0; c < 3; ++c) out.color[c] = k * src[c];
  float r = radius;
  // Radius 4 with size 0.5 and start size 2 reaches 1. A start size of 0 leaves the radius
  // unscaled.
  if (scaleWithSize && p.startSize[i] > 0) r *= p.size[i] / p.startSize[i];
  if (!(r > 0)) return false;
  if (!(out.color[0] + out.color[1] + out.color[2] > 0)) return false;
  out.radius = r;
  // Capped against this particle's scaled radius, not the setting: inner 2 with r = 1 becomes 1.
  out.inner = inner < r ? inner : r;
  out.falloff = falloff;
  return true;
}

uint32_t ParticleUpdaterLights::CollectLights(const ParticlePool& p,
                                              const std::function<TVector3<float>(uint32_t)>& position,
                                              std::vector<ParticleLight>& out, uint32_t limit) const
{
  const uint32_t budget = std::min(limit, maxLights);
  if (!active || p.count == 0 || budget == 0 || !(intensity > 0) || !(radius > 0)) return 0;
  uint32_t added = 0;
  ParticleLight light;
  if (selection != Selection::Brightest) {
    // Candidates by id, so a particle keeps (or never gets) its light for its whole life.
    uint32_t stride = 1;
    while (uint64_t(maxLights) * stride < p.count && stride < (1u << 30)) stride <<= 1;
    // With maxLights 4 and 100 particles the stride doubles up to 32 (4 * 32 >= 100), so ids 0,
    // 32, 64 and so on qualify. A power of two lets the mask replace a modulo, and a larger stride
    // picks a subset of the ids a smaller one picks. It is derived from maxLights, not budget, so
    // a tighter limit only cuts the list short.
    for (uint32_t i = 0; i < p.count && added < budget; ++i) {
      if ((p.id[i] & (stride - 1)) != 0) continue;
      if (!EvaluateLight(p, i, light)) continue;
      light.position = position(i);
      out.push_back(light);
      ++added;
    }
    return added;
  }
  std::vector<std::pair<float, uint32_t>> candidates;
  candidates.reserve(p.count);
  for (uint32_t i = 0; i < p.count; ++i)
    if (EvaluateLight(p, i, light))
      candidates.emplace_back(0.2126f * light.color[0] + 0.7152f * light.color[1] + 0.0722f * light.color[2], i);
  const size_t n = std::min<size_t>(candidates.size(), budget);
  // Only the first n places are sorted; the order among equally bright particles is unspecified.
  std::partial_sort(candidates.begin(), candidates.begin() + n, candidates.end(),
                    [](const auto& a, const auto& b) { return a.first > b.first; });
  for (size_t j = 0; j < n; ++j) {
    const uint32_t i = candidates[j].second;
    // Evaluated again because `light` is one shared scratch value and the candidates hold only
    // score and index.
    EvaluateLight(p, i, light);
    light.position = position(i);
    out.push_back(light);
    ++added;
  }
  return added;
}

void ParticleUpdaterLights::XSave(XFile& f) const
{
  // The field order is the record layout; XLoad must read in the same order.
  SaveHeader(f);
  f.WriteU32(maxLights);
  f.WriteU8(uint8_t(selection));
  f.Write(intensity);
  f.Write(radius);
  f.Write(inner);
  f.Write(falloff);
  f.WriteU8(useParticleColor ? 1 : 0);
  color.XSave(f);
  f.WriteU8(fadeWithAlpha ? 1 : 0);
  f.WriteU8(scaleWithSize ? 1 : 0);
  curve.XSave(f);
}

void ParticleUpdaterLights::XLoad(XFile& f)
{
  LoadHeader(f);
  // Runs on a throw too, so a record cut short still leaves limited values.
  OnScopeExit limits{[this] { ApplyLimits(); }};
  maxLights = f.ReadU32();
  selection = f.ReadU8() == 1 ? Selection::Brightest : Selection::Spread;
  f.Read(intensity);
  f.Read(radius);
  f.Read(inner);
  f.Read(falloff);
  useParticleColor = f.ReadU8() != 0;
  color.XLoad(f);
  fadeWithAlpha = f.ReadU8() != 0;
  scaleWithSize = f.ReadU8() != 0;
  // A curve cut short keeps the keys it resized to; fewer than two is the default.
  OnScopeExit curveLimit{[this] {
    // Declared after `limits`, so it runs before it. A throw ahead of this guard leaves the curve
    // untouched.
    if (curve.keys.size() < 2) curve = LightsCurve();
  }};
  curve.XLoad(f);
}

void ParticleUpdaterLights::XSer(XNode& node)
{
  ParticleUpdater::XSer(node);
  if (node.loading) {
    XNode* c = node.FindChild("maxLights");
    // The low 32 bits as unsigned, so a negative count reads as the largest.
    SetMaxLights(c ? uint32_t(uint64_t(XNode::GetInt(c->value))) : 4);
    // Unlike SetSelectionByName, an unknown name here falls back to Spread without throwing.
    selection = Selection::Spread;
    if ((c = node.FindChild("selection"))) {
      XNode::EnsureParsed(c->value);
      if (std::string_view(c->value.text) == "Brightest") selection = Selection::Brightest;
    }
  } else {
    if (maxLights != 4) XNode::SetInt(node.AddChild("maxLights").value, maxLights);
    if (selection != Selection::Spread) XNode::SetString(node.AddChild("selection").value, SelectionName());
  }
  node.XSerFloatDefault(intensity, "intensity", 1);
  node.XSerFloatDefault(radius, "radius", 4);
  node.XSerFloatDefault(inner, "inner", 0);
  node.XSerFloatDefault(falloff, "falloff", 2);
  // Flags written only when they leave their default; absent reads as the default.
  auto flag = [&](bool& v, const char* name, bool def) {
    if (node.loading) {
      XNode* c = node.FindChild(name);
      v = c ? XNode::GetBool(c->value) : def;
    } else if (v != def) {
      XNode::SetBool(node.AddChild(name).value, v);
    }
  };
  flag(useParticleColor, "useParticleColor", true);
  // Always written; if absent on load, the current colour stays, whereas absent flags return to
  // their defaults.
  if (!node.loading) Colorf::XSer(node.AddChild("color"), color);
  else if (XNode* c = node.FindChild("color")) Colorf::XSer(*c, color);
  flag(fadeWithAlpha, "fadeWithAlpha", true);
  flag(scaleWithSize, "scaleWithSize", false);
  if (!node.loading) {
    curve.XSer(node.AddChild("curve"));
  } else {
    if (XNode* c = node.FindChild("curve")) {
      curve.XSer(*c);
      if (curve.keys.size() > size_t(Interp::kMaxKeys)) curve = LightsCurve();
    }
    ApplyLimits();
  }
}

} // namespace ke::scene
