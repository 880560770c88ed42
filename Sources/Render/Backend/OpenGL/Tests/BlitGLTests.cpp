// Clears, blits, colour copies, render targets and draw-buffer selection on a headless
// context, checked against reference pixels.
#include "GLBackendFixture.h"

#include <cstring>

namespace ke::render::test {
namespace {

// Copying the bytes with memcpy reads the float's bit pattern without breaking C++ aliasing rules;
// 0.25f gives 0x3E800000 and 1.0f gives 0x3F800000. Clear records carry raw 32-bit words, so a
// float value has to be passed in this form.
uint32_t Bits(float f)
{
  uint32_t w;
  memcpy(&w, &f, 4);
  return w;
}
std::array<uint32_t, 4> Colour(float r, float g, float b, float a) { return {Bits(r), Bits(g), Bits(b), Bits(a)}; }

class BlitGLTest : public GLBackendTest
{};

// The records stand in ascending order of attachment bit: depth (2), red (8), blue (16). A clear
// that walked the mask in another order would swap the two colours or feed a colour word to the
// depth buffer.
TEST_F(BlitGLTest, ClearTargetConsumesRecordsInAttachmentOrder)
{
  RenderTargetGL* t =
      MakeTarget(8, 8, {{2, PixelFormat::Depth32}, {8, PixelFormat::RGBA8888}, {16, PixelFormat::RGBA8888}});
  ASSERT_NE(t, nullptr);
  const std::array<uint32_t, 4> records[] = {{Bits(0.25f), 0, 0, 0}, Colour(1, 0, 0, 1), Colour(0, 0, 1, 1)};
  ASSERT_TRUE(mGL->ClearTarget(t, 2 | 8 | 16, records));
  EXPECT_EQ(Pixel(ReadRGBA8(t->AttachmentTexture(8)), 8, 3, 3), (std::array<uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(Pixel(ReadRGBA8(t->AttachmentTexture(16)), 8, 3, 3), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  // One float for each of the 8 x 8 texels, 256 bytes in all. Index 9 is texel (1, 1), and 0.25
  // has an exact float form, so plain equality holds.
  std::vector<float> depth(64);
  ASSERT_TRUE(mGL->ReadTexture(t->AttachmentTexture(2), {0, 8, 0, 8, 0, 1}, 0, 1, PixelFormat::Depth32, depth.data(),
                               depth.size() * 4));
  EXPECT_EQ(depth[9], 0.25f);
  // A mask the target lacks clears nothing.
  const std::array<uint32_t, 4> green[] = {Colour(0, 1, 0, 1)};
  ASSERT_TRUE(mGL->ClearTarget(t, 64, green));
  // The attachment must still be red: the green record was on offer, but no attachment of this
  // target may take it.
  EXPECT_EQ(Pixel(ReadRGBA8(t->AttachmentTexture(8)), 8, 3, 3), (std::array<uint8_t, 4>{255, 0, 0, 255}));
}

TEST_F(BlitGLTest, ColourAndDepthClearsAndDrawBufferSelection)
{
  RenderTargetGL* t = MakeTarget(4, 4, {{4, PixelFormat::Depth24Stencil8}, {8, PixelFormat::RGBA8888}});
  ASSERT_NE(t, nullptr);
  // Both single-attachment clears refuse a null target by returning false.
  EXPECT_FALSE(mGL->ClearColor(nullptr, {1, 1, 1, 1}));
  EXPECT_FALSE(mGL->ClearDepth(nullptr, 1));
  // The counter is sampled before two clears of the same attachment. The first has to select the
  // draw buffer and the second finds it selected, so the total rises by one while the second
  // colour, blue, still reaches the texture.
  const uint64_t calls = mGL->FrameStats().drawBufferCalls;
  ASSERT_TRUE(mGL->ClearColor(t, {0, 1, 0, 1}));
  ASSERT_TRUE(mGL->ClearColor(t, {0, 0, 1, 1}));
  EXPECT_EQ(mGL->FrameStats().drawBufferCalls, calls + 1);
  EXPECT_EQ(Pixel(ReadRGBA8(t->AttachmentTexture(8)), 4, 0, 0), (std::array<uint8_t, 4>{0, 0, 255, 255}));
  EXPECT_TRUE(mGL->ClearDepth(t, 0.5f));
  // Draw-buffer selection for a whole mask is issued once per change.
  mGL->SelectDrawBuffers(t, 0x18);
  // The count is read after the first selection, so the check holds whether or not that call
  // reached GL. The mask 0x18 is 8 | 16, although this target has only colour bit 8.
  const uint64_t after = mGL->FrameStats().drawBufferCalls;
  mGL->SelectDrawBuffers(t, 0x18);
  EXPECT_EQ(mGL->FrameStats().drawBufferCalls, after);
}

TEST_F(BlitGLTest, BlitsMatchReferencePixels)
{
  RenderTargetGL* a = MakeTarget(8, 8, {{8, PixelFormat::RGBA8888}});
  RenderTargetGL* b = MakeTarget(8, 8, {{8, PixelFormat::RGBA8888}});
  ASSERT_TRUE(a && b);
  std::vector<uint8_t> image(8 * 8 * 4);
  // The image has 256 bytes, so byte i holds i with no wrap-around and no two texels are alike. A
  // shifted, flipped or swizzled copy therefore can't compare equal.
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i);
  ASSERT_TRUE(mGL->WriteTexture(a->AttachmentTexture(8), {0, 8, 0, 8, 0, 1}, 0, 1, PixelFormat::RGBA8888,
                                image.data(), 0));
  // A same-size blit copies exactly, even with linear filtering.
  ASSERT_TRUE(mGL->BlitRenderTarget(a, {0, 0, 8, 8}, b, {0, 0, 8, 8}, 8, kBlitOptionsNone));
  EXPECT_EQ(ReadRGBA8(b->AttachmentTexture(8)), image);
  // A colour copy of a quarter into the other corner.
  const std::array<uint32_t, 4> black[] = {Colour(0, 0, 0, 0)};
  // The blit above left the whole image in b. Clearing it first makes texels outside the copied
  // rectangle recognisable as zero.
  ASSERT_TRUE(mGL->ClearTarget(b, 8, black));
  ASSERT_TRUE(mGL->CopyColor(a, b, {0, 0, 4, 4}, {4, 4, 4, 4}));
  const auto copied = ReadRGBA8(b->AttachmentTexture(8));
  // Rectangles are x, y, width, height, so the copy moves texels by (4, 4) and destination (5, 6)
  // comes from source (1, 2). That texel starts at byte (2 * 8 + 1) * 4 = 68 of the image.
  EXPECT_EQ(Pixel(copied, 8, 5, 6), Pixel(image, 8, 1, 2));
  EXPECT_EQ(Pixel(copied, 8, 1, 1), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_FALSE(mGL->CopyColor(nullptr, b, {0, 0, 4, 4}, {0, 0, 4, 4}));
}

TEST_F(BlitGLTest, IntegerColourBlitsWithNearestFiltering)
{
  RenderTargetGL* a = MakeTarget(4, 4, {{8, PixelFormat::UInt32}});
  RenderTargetGL* b = MakeTarget(4, 4, {{8, PixelFormat::UInt32}});
  ASSERT_TRUE(a && b);
  std::vector<uint32_t> values(16);
  // The values run from 1000 to 2155 in steps of 77, all different, so a misplaced texel shows up
  // in the comparison.
  for (uint32_t i = 0; i < 16; ++i) values[i] = 1000 + i * 77;
  ASSERT_TRUE(
      mGL->WriteTexture(a->AttachmentTexture(8), {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::UInt32, values.data(), 0));
  // Linear filtering of integers is an error in GL: the blit must really copy.
  ASSERT_TRUE(mGL->BlitRenderTarget(a, {0, 0, 4, 4}, b, {0, 0, 4, 4}, 8, kBlitOptionsNone));
  // GL holds an error flag until it is read. Reading it here, before the readback, ties any error
  // to the work up to the blit.
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  std::vector<uint32_t> back(16);
  ASSERT_TRUE(
      mGL->ReadTexture(b->AttachmentTexture(8), {0, 4, 0, 4, 0, 1}, 0, 1, PixelFormat::UInt32, back.data(), 64));
  EXPECT_EQ(back, values);
}

TEST_F(BlitGLTest, RenderTargetViewsAndResize)
{
  ResourceHandle colour = mGL->CreateTexture(Texture(TextureType::Texture2D, PixelFormat::RGBA8888, 8, 8),
                                             PixelFormat::RGBA8888, nullptr, false, "c");
  ResourceHandle depth = mGL->CreateTexture(Texture(TextureType::Texture2D, PixelFormat::Depth24Stencil8, 8, 8),
                                            PixelFormat::Depth24Stencil8, nullptr, false, "d");
  ResourceHandle cube = mGL->CreateTexture(Texture(TextureType::TextureCube, PixelFormat::RGBA8888, 8, 8, 6),
                                           PixelFormat::RGBA8888, nullptr, false, "cube");
  mHandles.insert(mHandles.end(), {colour, depth, cube});
  // Builds an 8 x 8 target over existing textures. The two lists run in parallel, so attachment i
  // belongs to handle i, and one layer applies to the whole list. The format stays Unknown, which
  // leaves the texture's own format to decide whether it suits the bit.
  auto views = [&](std::vector<std::pair<uint64_t, ResourceHandle>> list, uint32_t layer = 0) {
    RenderTargetDescription d;
    d.width = d.height = 8;
    for (auto& [bit, h] : list) {
      d.attachments.push_back({bit, PixelFormat::Unknown, layer});
      d.attachmentHandles.push_back(h);
    }
    return mGL->CreateRenderTarget(d);
  };
  EXPECT_FALSE(views({{8, colour}, {8, colour}}).IsValid());         // one bit twice
  EXPECT_FALSE(views({{8, depth}}).IsValid());                       // colour bit, depth format
  EXPECT_FALSE(views({{2, depth}}).IsValid());                       // Depth with a stencil format
  EXPECT_TRUE(views({{8, cube}}, 5).IsValid());                      // cube faces 0..5
  EXPECT_FALSE(views({{8, cube}}, 6).IsValid());
  ResourceHandle handle = views({{4, depth}, {8, colour}});
  ASSERT_TRUE(handle.IsValid());
  mHandles.push_back(handle);
  auto* target = static_cast<RenderTargetGL*>(mGL->RenderTargetStorageOf(handle));
  // The framebuffer name is taken before the resizes and looked up after them, so a resize has to
  // keep the target findable under the same GL name.
  uint32_t framebuffer = target->Framebuffer();
  const uint64_t changes = target->ChangeCounter();
  // Resizing to the present size must leave the change counter alone; only the real change to 16 x
  // 4 below raises it, and by exactly one.
  ASSERT_TRUE(target->Resize(8, 8));
  EXPECT_EQ(target->ChangeCounter(), changes);
  ASSERT_TRUE(target->Resize(16, 4));
  EXPECT_EQ(target->AttachmentTexture(8)->Description().width, 16u);
  EXPECT_EQ(target->ChangeCounter(), changes + 1);
  EXPECT_EQ(mGL->FindRenderTargetByFramebuffer(framebuffer).GetStorage(), target);
  // The lookup takes its argument by reference: for a name no target owns it returns an invalid
  // handle and overwrites the variable with the default framebuffer. That is why this is a
  // non-const local.
  uint32_t unknown = 987654;
  EXPECT_FALSE(mGL->FindRenderTargetByFramebuffer(unknown).IsValid());
  EXPECT_EQ(unknown, mGL->DefaultFramebuffer());
  // Mask 12 is 4 | 8, so the depth record comes first and yellow second.
  const std::array<uint32_t, 4> values[] = {{Bits(1.0f), 0, 0, 0}, Colour(1, 1, 0, 1)};
  ASSERT_TRUE(mGL->ClearTarget(target, 12, values));
  const auto pixels = ReadRGBA8(target->AttachmentTexture(8));
  // Texel (15, 3) is the last one of the 16 x 4 image and lies outside the old 8-wide area, so the
  // clear must have used the new size.
  EXPECT_EQ(Pixel(pixels, 16, 15, 3), (std::array<uint8_t, 4>{255, 255, 0, 255}));
}

// A view names the mip level it draws into; the target's size is that level's.
TEST_F(BlitGLTest, RenderTargetViewsDrawIntoTheirLevel)
{
  // The last argument gives two mip levels: level 0 is 8 x 8 and level 1 is 4 x 4.
  ResourceHandle cube = mGL->CreateTexture(Texture(TextureType::TextureCube, PixelFormat::RGBA8888, 8, 8, 6, 2),
                                           PixelFormat::RGBA8888, nullptr, false, "cube");
  mHandles.push_back(cube);
  auto view = [&](uint32_t size, uint32_t level, uint32_t face) {
    RenderTargetDescription d;
    d.width = d.height = size;
    d.attachments.push_back({8, PixelFormat::Unknown, face, level});
    d.attachmentHandles.push_back(cube);
    return mGL->CreateRenderTarget(d);
  };
  {
    // Refusals give no target and say nothing.
    ke::test::LogCapture log;
    EXPECT_FALSE(view(8, 1, 0).IsValid()); // level 1 is 4 x 4
    EXPECT_FALSE(view(2, 2, 0).IsValid()); // no level 2
    EXPECT_FALSE(view(8, 0, 6).IsValid()); // a cube has 6 faces
    EXPECT_EQ(log.Texts(), std::vector<std::string>{});
  }
  // An ASSERT inside this lambda returns from the lambda alone, which is why it has no return
  // value; the test body carries on after a failure.
  auto clear = [&](uint32_t size, uint32_t level, uint32_t face, std::array<uint32_t, 4> colour) {
    ResourceHandle handle = view(size, level, face);
    ASSERT_TRUE(handle.IsValid());
    mHandles.push_back(handle);
    const std::array<uint32_t, 4> values[] = {colour};
    ASSERT_TRUE(mGL->ClearTarget(static_cast<RenderTargetGL*>(mGL->RenderTargetStorageOf(handle)), 8, values));
  };
  // The two neighbours of the texture level under test are painted red first, and level 1 of face
  // 3 is painted cyan last. A clear that landed on the wrong level or face would overwrite one of
  // the reds.
  clear(8, 0, 3, Colour(1, 0, 0, 1));
  clear(4, 1, 0, Colour(1, 0, 0, 1));
  clear(4, 1, 3, Colour(0, 1, 1, 1));
  TextureBase* texture = mGL->TextureStorageOf(cube);
  std::vector<uint8_t> level1(4 * 4 * 6 * 4), level0(8 * 8 * 6 * 4);
  ASSERT_TRUE(mGL->ReadTexture(texture, {0, 4, 0, 4, 0, 6}, 1, 1, PixelFormat::RGBA8888, level1.data(), level1.size()));
  ASSERT_TRUE(mGL->ReadTexture(texture, {0, 8, 0, 8, 0, 6}, 0, 1, PixelFormat::RGBA8888, level0.data(), level0.size()));
  // The six faces are read back one after another without gaps. At level 1 a face takes 4 * 4 * 4
  // = 64 bytes, so face 3 starts at byte 192; at level 0 it takes 256, so face 3 starts at 768.
  const size_t face3 = 3 * 4 * 4 * 4;
  EXPECT_EQ((std::array<uint8_t, 4>{level1[face3], level1[face3 + 1], level1[face3 + 2], level1[face3 + 3]}),
            (std::array<uint8_t, 4>{0, 255, 255, 255}));
  EXPECT_EQ(level1[0], 255u) << "face 0 of level 1 keeps its colour";
  EXPECT_EQ(level1[1], 0u);
  EXPECT_EQ(level0[3 * 8 * 8 * 4], 255u) << "level 0 of face 3 keeps its colour";
  EXPECT_EQ(level0[3 * 8 * 8 * 4 + 1], 0u);
}

TEST_F(BlitGLTest, ViewportCacheSkipsRepeats)
{
  const ViewportRecordGL record{{0, 0, 8, 8}, 1, {1, 1, 4, 4}};
  mGL->SetViewportAndScissor(record, false);
  GLint v[4] = {};
  glGetIntegerv(GL_SCISSOR_BOX, v);
  EXPECT_EQ(v[2], 4);
  glScissor(0, 0, 2, 2); // behind the cache's back
  // The cache still believes the 4-wide scissor is set, so this identical record makes no GL call
  // and the width of 2 set directly stays.
  mGL->SetViewportAndScissor(record, false);
  glGetIntegerv(GL_SCISSOR_BOX, v);
  EXPECT_EQ(v[2], 2);
  // Passing true forces the calls even though the record is unchanged, which repairs state altered
  // outside the cache.
  mGL->SetViewportAndScissor(record, true);
  glGetIntegerv(GL_SCISSOR_BOX, v);
  EXPECT_EQ(v[2], 4);
  // With the scissor flag at 0 the test is switched off, and the state cache has to record that.
  mGL->SetViewportAndScissor({{0, 0, 8, 8}, 0, {}}, false);
  EXPECT_FALSE(mGL->StateCache().ScissorTest());
}

}  // namespace
}  // namespace ke::render::test
