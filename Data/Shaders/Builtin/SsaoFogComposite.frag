// The occlusion and distance fog in one fullscreen pass.
#define KE_SSAO_FOG 1
#include <Builtin/SsaoCompositeBody.glsl>
