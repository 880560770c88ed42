// The type registry's registrations of the math and colour values (vectors, matrices,
// quaternion, rectangles, ranges, colours, the curve and the two Vec4 lists). The registry
// (ke_core) cannot see this library, so the program installs them before start-up
// registration: KETypeInstallMathRegistrars(); KETypeRegisterAll();
#pragma once

// Installs the registrations of the math ids into the registry's start-up sequence.
void KETypeInstallMathRegistrars();
