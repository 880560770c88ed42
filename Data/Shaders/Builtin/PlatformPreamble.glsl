// Platform preamble: put after the version and stage lines of the translated (WebGPU)
// and the OpenGL ES paths, before the shader's own text.
#ifdef KE_SHADER_GLES
precision highp float;
precision highp int;
precision highp sampler2D;
#endif

#ifndef KE_LOCATION
#define KE_LOCATION(n) layout(location = n)
#endif
