#pragma once
// Test helper: a GL program linked from a vertex and a fragment text, each given the
// backend's version line and stage define first. Compile and link errors become test
// failures; the result is 0 then.
#ifndef GL_GLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES 1
#endif
#include "Render/Backend/OpenGL/GLEntryPoints.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ke::render::test {

inline GLuint CompileTestShader(GLenum stage, std::string_view text)
{
  const std::string full = std::string("#version 330 core\n") +
                           (stage == GL_VERTEX_SHADER ? "#define KE_SHADER_VERTEX\n" : "#define KE_SHADER_FRAGMENT\n") +
                           std::string(text);
  const GLuint s = glCreateShader(stage);
  const char* src = full.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[2048] = {};
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    ADD_FAILURE() << log;
    glDeleteShader(s);
    return 0;
  }
  return s;
}

inline GLuint LinkTestProgram(std::string_view vertexText, std::string_view fragmentText)
{
  const GLuint vs = CompileTestShader(GL_VERTEX_SHADER, vertexText);
  const GLuint fs = CompileTestShader(GL_FRAGMENT_SHADER, fragmentText);
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    if (fs) glDeleteShader(fs);
    return 0;
  }
  const GLuint program = glCreateProgram();
  glAttachShader(program, vs);
  glAttachShader(program, fs);
  glLinkProgram(program);
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    char log[2048] = {};
    glGetProgramInfoLog(program, sizeof log, nullptr, log);
    ADD_FAILURE() << log;
    glDeleteProgram(program);
    return 0;
  }
  return program;
}

} // namespace ke::render::test
