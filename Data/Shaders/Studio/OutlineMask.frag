// The outline mask: the mask colour wherever the stencil marks an outlined object.
#include <Include/KeCommon.glsl>

uniform vec4 color;

in vec2 uv;
KE_LOCATION(0) out vec4 outColor;

void main() { outColor = color; }
