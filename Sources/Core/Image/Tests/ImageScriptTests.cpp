/*
 * Checks how images appear to Lua scripts and which pixel formats are accepted. The fixture
 * registers the image types once for the suite, then binds the core classes into a Lua state
 * before each test. Tests move images into Lua as globals through KEAny, run short scripts on them
 * and read the results as strings, using shared_ptr use counts to see who still owns an image. The
 * last test needs no Lua state and checks only the support messages.
 */
#include "Core/Image/Image.h"
#include "Core/Image/ImageScript.h"
#include "Core/Image/Tests/ImageTestRegistry.h"

#include "Core/KEAny.h"
#include "Core/Script/LuaBind.h"
#include "Core/Script/LuaCore.h"
#include "Core/Script/LuaDoc.h"
#include "Core/Script/Tests/LuaStateFixture.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace ke;

class ImageScript : public test::LuaStateTest
{
protected:
  static void SetUpTestSuite() { test::EnsureImageTypes(); }
  void SetUp() override
  {
    LuaStateTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the bindings would still be registered on a state that failed to set up.
    if (HasFatalFailure()) return;
    LuaDocClass::LuaDocBegin();
    LuaReg_Core(L(), true);
    LuaDocClass("Box", true, true, false).Register(L()); // named by the Random documentation
    LuaDocClass::LuaDocEnd();
  }
  void SetGlobal(const char* name, const std::shared_ptr<Image>& image)
  {
    // The KEAny and the Lua object are locals, so after return only the Lua global still adds an
    // owner to the image.
    KEAny value;
    value.SetShared(image, KETYPE_Image);
    lb::Object o = value.ToLuaObj(L());
    o.Push(L());
    lua_setglobal(L(), name);
  }
  std::string Error(const std::string& code)
  {
    std::string err;
    state.DoScript(code, err);
    return err;
  }
};

TEST_F(ImageScript, TheRegistrationReplacesTheStandIn)
{
  EXPECT_EQ(KETypeOf<Image>(), KETYPE_Image);
  const KETypeInfo* info = KETypeGetInfo(KETYPE_Image);
  auto image = std::make_shared<Image>(Vec2ui(4, 4), PixelFormat::RGBA8888);
  // GetFootprint takes the address of the shared_ptr, not of the image: 4 x 4 pixels at 4 bytes
  // each give 64.
  EXPECT_EQ(info->GetFootprint(&image), 64u);
  image->ReleasePixelData();
  EXPECT_EQ(info->GetFootprint(&image), 0u);
  EXPECT_EQ(info->Create, nullptr); // images come from loaders, never from data
}

TEST_F(ImageScript, ClassValuesAndIdentity)
{
  EXPECT_EQ(Eval("return Image.ketype"), "130");
  EXPECT_EQ(Eval("return Image.ketypestr"), "Image");
  EXPECT_NE(Error("return Image.new()").find("sol: cannot call this constructor (tagged as non-constructible)"),
            std::string::npos);

  auto first = std::make_shared<Image>(Vec2ui(2, 2), PixelFormat::RGB888);
  auto second = std::make_shared<Image>(Vec2ui(2, 2), PixelFormat::RGB888);
  SetGlobal("a", first);
  SetGlobal("b", first);
  SetGlobal("c", second);
  EXPECT_EQ(Eval("return a == b"), "true");
  EXPECT_EQ(Eval("return a == c"), "false");
  // One owner is the local and one is held by each of the globals a and b, so a == b above
  // compares the images, not the Lua values wrapping them.
  EXPECT_EQ(first.use_count(), 3);

  EXPECT_EQ(Eval("return a == 5"), "false");

  // Back to the engine: the same image, shared.
  {
    // The inner scope matters: the script result and the KEAny must be gone before the use count
    // is expected to drop to 1.
    std::string err;
    LuaState::RunResult r = state.DoScript("return a", err);
    ASSERT_EQ(err, "");
    KEAny back;
    ASSERT_TRUE(back.FromLuaObj(r.Value(0)));
    EXPECT_EQ(back.GetType(), KETYPE_Image);
    EXPECT_EQ(back.AsRef<Image>().get(), first.get());
  }

  // The state lets go of images it collects; an empty image is nil.
  Eval("a = nil; b = nil; collectgarbage(); collectgarbage()");
  EXPECT_EQ(first.use_count(), 1);
  SetGlobal("d", std::shared_ptr<Image>());
  EXPECT_EQ(Eval("return d == nil"), "true");

  try {
    LuaReg_Image(L());
    // Reached only if the second registration returns normally.
    ADD_FAILURE() << "a second registration must throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "LuaBindClass: class already registered: Image");
  }
}

// The record of an opaque class: no properties, functions, constructors or operators,
// though values compare by identity.
TEST_F(ImageScript, EveryBoundMemberIsDocumentedAndTheRecordListsNothing)
{
  EXPECT_EQ(CheckBindingDocs(L()), std::vector<std::string>{});
  const LuaDocClass* doc = nullptr;
  for (const LuaDocClass& c : LuaDocClass::ClassList())
    if (c.name == "Image") doc = &c;
  // Stays null when no record is named Image, and the fatal assertion then stops the test before
  // the pointer is used.
  ASSERT_NE(doc, nullptr);
  EXPECT_TRUE(doc->properties.empty());
  EXPECT_TRUE(doc->functions.empty());
  EXPECT_TRUE(doc->constructors.empty());
  // The streamed front() is evaluated only on failure, when the list has an element.
  EXPECT_TRUE(doc->operators.empty()) << doc->operators.front().name;
}

TEST(ImageSupport, Messages)
{
  // A plain TEST does not run the fixture's suite setup, so the types are ensured here.
  test::EnsureImageTypes();
  // An empty text means the format is supported; the cast 99 covers a value whose name comes out
  // empty.
  const struct { PixelFormat f; const char* text; } cases[] = {
      {PixelFormat::RGB888, ""},
      {PixelFormat::RGBA8888, ""},
      {PixelFormat::A8, "grayscale images are not supported yet - re-export as RGB"},
      {PixelFormat::UInt8, "16-bit images are not supported yet - re-export as 8-bit"},
      {PixelFormat::RGBA16U, "16-bit images are not supported yet - re-export as 8-bit"},
      {PixelFormat::Int32, "16-bit images are not supported yet - re-export as 8-bit"},
      {PixelFormat::RGB16f, "floating point (HDR) images are not supported yet"},
      {PixelFormat::R32f, "floating point (HDR) images are not supported yet"},
      {PixelFormat::BGRA8888, "the pixel format 'BGRA8888' is not supported yet"},
      {PixelFormat::Unknown, "the pixel format 'Unknown' is not supported yet"},
      {PixelFormat::DXT5, "the pixel format 'DXT5' is not supported yet"},
      {PixelFormat(99), "the pixel format '' is not supported yet"},
  };
  for (const auto& c : cases) EXPECT_EQ(PixelFormatSupportMessage(c.f), c.text) << uint32_t(c.f);
}

} // namespace
