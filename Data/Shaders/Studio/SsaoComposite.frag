// The occlusion composite of the studio's SSAO effect: the built-in composite body, with
// fog while the renderer's fog is on and the sky variant (c_skyCube) when KE_SKY_CUBE
// leads the text.
#if defined(KE_ENABLE_FOG) || defined(KE_SKY_CUBE)
#define KE_SSAO_FOG 1
#endif
#ifdef KE_SKY_CUBE
#define KE_SSAO_SKY 1
#endif
#include <Builtin/SsaoCompositeBody.glsl>
