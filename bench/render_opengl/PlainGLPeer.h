#pragma once
// Plain GL doing what a benchmarked backend path does, in the context the backend made
// current: a program from two GLSL texts, a colour target of its own, one vertex array per
// mesh and a frame loop that keeps two frames in flight behind fences. No state cache, no
// recording: the cost the backend's path is held against.
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace ke::bench {

class PlainGLPeer
{
public:
  PlainGLPeer() = default;
  PlainGLPeer(const PlainGLPeer&) = delete;
  PlainGLPeer& operator=(const PlainGLPeer&) = delete;
  ~PlainGLPeer();

  // An RGBA8 colour target of the size and the program; false (with Error) on any failure.
  bool Create(uint32_t width, uint32_t height, const char* vertexBody, const char* fragmentBody);
  const std::string& Error() const noexcept { return mError; }
  GLint Uniform(const char* name) const;
  // A vertex array over a buffer of positions (three floats a vertex) at attribute 0.
  size_t AddMesh(const float* positions, size_t floats);

  // Binds the target, sets the viewport, clears and binds the program.
  void BeginFrame(const float clear[4]);
  void Draw(size_t mesh, GLint first, GLsizei count)
  {
    glBindVertexArray(mVertexArrays[mesh]);
    glDrawArrays(GL_TRIANGLES, first, count);
  }
  // A fence for the frame and a flush; waits for the frame two before.
  void EndFrame();
  void Finish();
  // The target's pixels, rows from the bottom as GL stores them.
  std::vector<uint8_t> Read();

private:
  GLuint Compile(GLenum stage, const char* body);

  uint32_t mWidth = 0, mHeight = 0;
  GLuint mProgram = 0, mTexture = 0, mFramebuffer = 0;
  std::vector<GLuint> mBuffers, mVertexArrays;
  std::deque<GLsync> mFences;
  std::string mError;
};

} // namespace ke::bench
