// Particle quads. A billboard (v_data1.x not negative) lies in the camera's screen plane
// around its position, turned by (sine, cosine) and scaled so that its corners lie a half
// diagonal away. A stretched quad (v_data1.x negative: minus half its width) runs from its
// head along the stretch vector, turned about that axis to face the camera. The fourth
// vector is the texture rectangle, or (-1, tail, 0, 0) for the built-in streak shape.
#include <Include/KeCommon.glsl>

uniform mat4 h_viewProjPersp;
uniform mat4 h_eye;
uniform mat4 h_eyeInv;

KE_LOCATION(0) in vec2 v_position0;
KE_LOCATION(1) in vec4 v_position1; // position (stretched: head, stretch x)
KE_LOCATION(12) in vec4 v_data1;    // half diagonal, sine, cosine (stretched: -width/2, stretch y, z); softness
KE_LOCATION(13) in vec4 v_data2;    // colour
KE_LOCATION(14) in vec4 v_data3;    // texture rectangle or streak

out vec2 uv;
out vec4 tint;
out float viewDepth; // metres in front of the camera
out float along;     // 0 at a streak's head, 1 at its tail end
flat out float softness;
flat out float streakTail; // negative: no streak shape

void main()
{
  vec2 c = v_position0;
  vec3 right = (h_eye * vec4(1.0, 0.0, 0.0, 0.0)).xyz;
  vec3 up = (h_eye * vec4(0.0, 1.0, 0.0, 0.0)).xyz;
  vec3 world;
  if (v_data1.x >= 0.0) {
    vec2 turned = vec2(c.x * v_data1.z - c.y * v_data1.y, c.x * v_data1.y + c.y * v_data1.z) * (v_data1.x * 0.70710678);
    world = v_position1.xyz + right * turned.x + up * turned.y;
  } else {
    vec3 head = v_position1.xyz;
    vec3 stretch = vec3(v_position1.w, v_data1.y, v_data1.z);
    vec3 camera = (h_eye * vec4(0.0, 0.0, 0.0, 1.0)).xyz;
    vec3 side = cross(stretch, camera - head);
    side = dot(side, side) > 1e-12 ? normalize(side) : right;
    world = head + stretch * (c.y * 0.5 + 0.5) + side * (c.x * -v_data1.x);
  }
  gl_Position = h_viewProjPersp * vec4(world, 1.0);
  viewDepth = -(h_eyeInv * vec4(world, 1.0)).z;
  along = c.y * 0.5 + 0.5;
  softness = v_data1.w;
  bool streak = v_data3.x == -1.0;
  streakTail = streak ? v_data3.y : -1.0;
  uv = streak ? c * 0.5 + 0.5 : v_data3.xy + (c * 0.5 + 0.5) * v_data3.zw;
  tint = v_data2;
}
