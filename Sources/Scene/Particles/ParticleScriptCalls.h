// The emit calls and the hit and death listener members of the "Particles" script class
// (ParticleEmitLua.cpp), bound by the class's registration (ParticlesLua.cpp). Heavy (the
// binding layer): include from .cpp files only.
#pragma once

#include "Core/Script/LuaBind.h"
#include "Scene/Particles/Particles.h"

namespace ke::scene {

void BindParticleEmitCalls(lb::Usertype<Particles>& ut);
void BindParticleListeners(lb::Usertype<Particles>& ut);

} // namespace ke::scene
