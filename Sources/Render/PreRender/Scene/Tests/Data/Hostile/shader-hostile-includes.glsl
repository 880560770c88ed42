#include <b.glsl
#include "a.glsl"#include
#   
#include "/etc/passwd"
#include "../../../../etc/passwd"
#include "C:\\Windows\\x.glsl"
