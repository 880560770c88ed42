/*
 * Draws meshes with direct GL calls into an offscreen texture, in a context the caller has already
 * made current. Create must succeed first; AddMesh then returns the indices that draws use. A
 * frame runs from BeginFrame, which binds the target and the program, through the caller's
 * uniforms and draws to EndFrame, which queues a fence and blocks once too many are waiting. Read
 * drains that queue before it copies the pixels out. GL object names stay in the members until the
 * destructor, so the context must still be current then.
 */
#include "PlainGLPeer.h"

namespace ke::bench {

namespace {
// The number of fences EndFrame may leave waiting: the third frame's EndFrame waits for the first
// frame.
constexpr size_t kFramesInFlight = 2;
}

PlainGLPeer::~PlainGLPeer()
{
  Finish(); // deletes the fences still waiting
  if (!mVertexArrays.empty()) glDeleteVertexArrays(GLsizei(mVertexArrays.size()), mVertexArrays.data());
  if (!mBuffers.empty()) glDeleteBuffers(GLsizei(mBuffers.size()), mBuffers.data());
  if (mFramebuffer) glDeleteFramebuffers(1, &mFramebuffer);
  if (mTexture) glDeleteTextures(1, &mTexture);
  if (mProgram) glDeleteProgram(mProgram);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glBindVertexArray(0);
  // GL only flags a program in use for deletion, so unbinding it here lets it go.
  glUseProgram(0);
}

GLuint PlainGLPeer::Compile(GLenum stage, const char* body)
{
  // The version line is a string of its own, so bodies come without one. The null lengths below
  // mean both strings end at their terminator.
  const char* pieces[2] = {"#version 330 core\n", body};
  const GLuint shader = glCreateShader(stage);
  glShaderSource(shader, 2, pieces, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[512] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    mError = std::string("shader: ") + log;
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

bool PlainGLPeer::Create(uint32_t width, uint32_t height, const char* vertexBody, const char* fragmentBody)
{
  mWidth = width, mHeight = height;
  const GLuint vs = Compile(GL_VERTEX_SHADER, vertexBody);
  // The fragment stage is skipped after a vertex failure, so mError keeps the first message.
  const GLuint fs = vs ? Compile(GL_FRAGMENT_SHADER, fragmentBody) : 0;
  if (!vs || !fs) {
    if (vs) glDeleteShader(vs);
    return false;
  }
  mProgram = glCreateProgram();
  glAttachShader(mProgram, vs);
  glAttachShader(mProgram, fs);
  // Attribute locations take effect at link time, so this must come before glLinkProgram. AddMesh
  // feeds attribute 0.
  glBindAttribLocation(mProgram, 0, "v_position0");
  glLinkProgram(mProgram);
  // Attached shaders are only flagged here and go away with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint linked = 0;
  glGetProgramiv(mProgram, GL_LINK_STATUS, &linked);
  if (!linked) {
    mError = "link failed";
    // Failures from here on leave the objects in the members, and the destructor deletes them.
    return false;
  }
  glGenTextures(1, &mTexture);
  glBindTexture(GL_TEXTURE_2D, mTexture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, GLsizei(width), GLsizei(height), 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glBindTexture(GL_TEXTURE_2D, 0);
  glGenFramebuffers(1, &mFramebuffer);
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, mTexture, 0);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    mError = "framebuffer incomplete";
    return false;
  }
  // The backend's state the peer's draws must match: no depth, blend, cull or scissor.
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_CULL_FACE);
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_STENCIL_TEST);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  // GL keeps an error until it is read, so this one check covers the calls above, and an error
  // left earlier in the context fails here too.
  if (glGetError() != GL_NO_ERROR) {
    mError = "GL error while creating";
    return false;
  }
  return true;
}

// Gives -1 for a name that is not an active uniform; glUniform calls ignore that location.
GLint PlainGLPeer::Uniform(const char* name) const { return glGetUniformLocation(mProgram, name); }

size_t PlainGLPeer::AddMesh(const float* positions, size_t floats)
{
  GLuint buffer = 0, vertexArray = 0;
  glGenBuffers(1, &buffer);
  glGenVertexArrays(1, &vertexArray);
  glBindVertexArray(vertexArray);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(floats * sizeof(float)), positions, GL_STATIC_DRAW);
  glEnableVertexAttribArray(0);
  // The stride of 12 is three 4-byte floats. The vertex array records the buffer bound at this
  // call, so Draw needs to bind only the vertex array.
  glVertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 12, nullptr);
  glBindVertexArray(0);
  mBuffers.push_back(buffer);
  mVertexArrays.push_back(vertexArray);
  return mVertexArrays.size() - 1;
}

void PlainGLPeer::BeginFrame(const float clear[4])
{
  glBindFramebuffer(GL_FRAMEBUFFER, mFramebuffer);
  glViewport(0, 0, GLsizei(mWidth), GLsizei(mHeight));
  glClearColor(clear[0], clear[1], clear[2], clear[3]);
  glClear(GL_COLOR_BUFFER_BIT);
  // glUniform calls act on the program in use, so a caller sets uniforms after BeginFrame.
  glUseProgram(mProgram);
}

void PlainGLPeer::EndFrame()
{
  mFences.push_back(glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0));
  glFlush();
  while (mFences.size() > kFramesInFlight) {
    // The timeout is in nanoseconds, so this waits at most one second for the oldest frame.
    glClientWaitSync(mFences.front(), GL_SYNC_FLUSH_COMMANDS_BIT, GLuint64(1000000000));
    glDeleteSync(mFences.front());
    mFences.pop_front();
  }
}

void PlainGLPeer::Finish()
{
  glFinish();
  // After glFinish no fence has work left to wait for, so they are deleted without a wait.
  for (GLsync s : mFences) glDeleteSync(s);
  mFences.clear();
}

std::vector<uint8_t> PlainGLPeer::Read()
{
  Finish();
  std::vector<uint8_t> pixels(size_t(mWidth) * mHeight * 4);
  glBindFramebuffer(GL_READ_FRAMEBUFFER, mFramebuffer);
  // Rows are packed tightly, as the vector's width * 4 bytes a row expect, whatever alignment the
  // context had.
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, GLsizei(mWidth), GLsizei(mHeight), GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  return pixels;
}

} // namespace ke::bench
