// Debug lines fragment text: the interpolated vertex colour.
#include <Include/KeCommon.glsl>

in vec4 lineColor;

KE_LOCATION(0) out vec4 outColor;

void main()
{
  outColor = lineColor;
}
