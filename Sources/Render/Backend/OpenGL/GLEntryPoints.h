#pragma once
// The process-wide table of GL entry points beyond GL 1.1. Filled by LoadExts on the render
// owner thread once a context is current; an entry point the context's version and extension
// list do not provide stays null, and its users check before calling.
// gl.h declares the GL 1.1 functions the backend calls directly; glext.h (pulled in by it)
// gives the pointer types of the rest.
#include <GL/gl.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

typedef void(APIENTRYP PFNGLFRAMEBUFFERTEXTUREMULTISAMPLEMULTIVIEWOVRPROC_KE)(GLenum target, GLenum attachment,
                                                                             GLuint texture, GLint level,
                                                                             GLsizei samples, GLint baseViewIndex,
                                                                             GLsizei numViews);

namespace ke::render {

struct GLEntryPointTable
{
#define KE_GL_ENTRY(name, type, version, extension) type name = nullptr;
#include "GLEntryPointList.h"
#undef KE_GL_ENTRY
};

extern GLEntryPointTable GLEntryPoints;

// What the loader decides availability by; kept so tests can drive it without a driver.
struct GLContextFeatures
{
  int major = 0;
  int minor = 0;
  bool es = false;
  std::unordered_set<std::string> extensions;

  bool Has(std::string_view name) const { return extensions.count(std::string(name)) != 0; }
  bool AtLeast(int maj, int min) const { return major > maj || (major == maj && minor >= min); }
};

// Reads version and extensions from the current context (needs glGetStringi resolved).
GLContextFeatures QueryGLContextFeatures();

// Resolves every entry point through lookup (name -> address), trying the plain name and
// the ARB, EXT, AMD, NV and IMG suffixes, but only for entry points the features provide.
using GLProcLookup = void* (*)(const char* name);
void LoadExtsWith(GLProcLookup lookup, const GLContextFeatures& features);

// Fills GLEntryPoints for the context current on the calling thread.
void LoadExts();

}  // namespace ke::render
