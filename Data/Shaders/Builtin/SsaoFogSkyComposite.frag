// The occlusion and fog coloured by the sky cube; where nothing was drawn, the sky itself.
#define KE_SSAO_FOG 1
#define KE_SSAO_SKY 1
#include <Builtin/SsaoCompositeBody.glsl>
