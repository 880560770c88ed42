// Include-directive test: the GL backend compiles this text behind its version line to
// learn whether the driver takes the shading-language include extension (string file
// names in #line). The extension is required, so a driver without it fails the compile.
#extension GL_ARB_shading_language_include : require

#line 7 "IncludeTest.vert"

in vec2 v_position0;

void main()
{
  gl_Position = vec4(v_position0, 0.0, 1.0);
}
