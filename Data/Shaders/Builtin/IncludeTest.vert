// Include-directive test: the GL backend compiles this text behind its version line to
// learn whether the driver takes the shading-language include extension (string file
// names in #line); a driver without it still compiles the plain path.
#extension GL_ARB_shading_language_include : enable

#ifdef GL_ARB_shading_language_include
#line 7 "IncludeTest.vert"
#endif

in vec2 v_position0;

void main()
{
  gl_Position = vec4(v_position0, 0.0, 1.0);
}
