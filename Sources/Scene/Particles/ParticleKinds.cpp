/*
 * Tests a name against a kind's short name, then against its registered type name, if any.
 */
#include "Scene/Particles/ParticleKinds.h"

#include "Core/KEType.h"

namespace ke::scene {

bool ParticleKindIsNamed(uint16_t type, const char* shortName, std::string_view name)
{
  if (name == shortName) return true;
  const char* registered = KETypeGetName(type);
  return registered && name == registered;
}

} // namespace ke::scene
