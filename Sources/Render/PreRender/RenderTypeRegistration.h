// The type registry's records of the front end's own types: the sampler resource (903),
// sampler parameters (904), blend (1012) and depth-stencil (1013) parameters and the
// stencil record (1014), with the enums of the front end and the backends
// (RenderEnumRegistration.h, BackendEnumRegistration.h). The registry (ke_core) cannot see this library, so start-up
// installs them before its registration, as it does the math values:
//   KETypeInstallRenderRegistrars(); KETypeRegisterAll();
// The resource folders (Resources/Textures, Resources) install their own types the same
// way, after this one.
#pragma once

void KETypeInstallRenderRegistrars();
