// glslang's process state, shared by the binding-plan compiler and the WebGPU translation.
#pragma once

namespace ke::render {

// Initialises glslang once per process; later calls return at once. Thread-safe.
void EnsureGlslangProcess();

} // namespace ke::render
