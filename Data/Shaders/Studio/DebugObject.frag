// Debug primitives in the material's line colour, wire and solid alike.
#include <Include/KeCommon.glsl>

uniform vec4 line_color;
KE_LOCATION(0) out vec4 outColor;

void main() { outColor = line_color; }
