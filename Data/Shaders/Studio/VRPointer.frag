// The pointer's colour, opaque at the hand and fading towards the tip.
#include <Include/KeCommon.glsl>

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main() { outColor = vec4(0.3, 0.8, 1.0, uv.x); }
