// The scene colour darkened by the blurred occlusion when apply_ssao is set.
#include <Builtin/SsaoCompositeBody.glsl>
