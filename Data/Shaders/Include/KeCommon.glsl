// Shared spellings of the engine's shader texts. The backends put the version line and
// the stage define in front; the WebGPU path declares explicit locations, GL 3.3 takes
// them too (explicit attribute locations are core there).
#ifndef KE_COMMON_GLSL
#define KE_COMMON_GLSL

#ifndef KE_LOCATION
#define KE_LOCATION(n) layout(location = n)
#endif

// OpenGL ES has no default float precision in fragment texts; the backend validates the
// texts for it without the platform preamble, so the defaults are set here as well.
#ifdef KE_SHADER_GLES
precision highp float;
precision highp int;
precision highp sampler2D;
precision highp samplerCube;
precision highp sampler2DArray;
#endif

#endif
