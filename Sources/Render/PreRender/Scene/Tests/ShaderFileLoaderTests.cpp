// The shader file loader: expansion text with its #line framing, the directive forms, the
// parse errors, repeated includes, include resolution and its safe form, asset loads.
#include "SceneTestFixture.h"

namespace ke::render::test {
namespace {

using LoaderTest = SceneTest;

std::string LineDirective(uint64_t line, uint64_t depth, const std::string& path)
{
  return "#line " + std::to_string(line) + " " + std::to_string(depth) + " // " + std::to_string(depth) +
         " refers to file '" + path + "'\n";
}

TEST_F(LoaderTest, IncludeIsFramedByLineDirectives)
{
  Write("a.glsl", "#version 330\n#include \"b.glsl\"\nvoid main() {}\n");
  Write("b.glsl", "float b;\n");
  Scan();
  const std::string a = Src() + "a.glsl", b = Src() + "b.glsl";
  std::string out;
  ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(a), nullptr, out));
  EXPECT_EQ(out, LineDirective(1, 0, a) + "#version 330\n" + LineDirective(1, 1, b) + "float b;\n" + "\n" +
                     LineDirective(3, 0, a) + "void main() {}\n");

  out.clear();
  const std::string empty;
  // A non-null text pointer replaces the content on disk even when the text has no characters:
  // a.glsl still holds three lines, yet just the opening marker comes out. The null pointer above
  // makes the loader read the file.
  ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(a), &empty, out));
  EXPECT_EQ(out, LineDirective(1, 0, a));
}

// a.glsl is never written to disk here. Its text comes in through the pointer, and its path
// supplies the name in the markers and the warning.
TEST_F(LoaderTest, DirectiveForms)
{
  Write("b.glsl", "B\n");
  Scan();
  const std::string a = Src() + "a.glsl", b = Src() + "b.glsl";
  const std::string expanded = LineDirective(1, 1, b) + "B\n\n" + LineDirective(2, 0, a);
  const std::string trailing =
      "Characters trailing after the include directive on line '1' in file '" + a + "' will be stripped.";
  struct Case
  {
    const char* text;
    bool includes;
    bool warns;
  };
  // A "\r\n" ending is an ordinary line end, but a lone "\r" counts as a trailing character and
  // draws the warning. Both forms that warn are still expanded.
  const Case cases[] = {
      {"#include \"b.glsl\"\n", true, false},
      {"  #   include   <b.glsl>\n", true, false},
      {"#include \"b.glsl\"\r\n", true, false},
      {"#include \"b.glsl\" // the b part\n", true, true},
      {"#include \"b.glsl\"\r", true, true},
      {"// #include \"b.glsl\"\n", false, false},
      {"#define include 1\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ke::test::LogCapture log;
    const std::string text = c.text;
    std::string out;
    ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(a), &text, out));
    // Text that holds no include passes through unchanged behind the opening marker.
    EXPECT_EQ(out, LineDirective(1, 0, a) + (c.includes ? expanded : text));
    // Compared both ways, so a warning on a well-formed directive fails the test as well.
    EXPECT_EQ(Contains(log.Texts(), trailing), c.warns);
  }
}

TEST_F(LoaderTest, ParseErrorsNameTheDirective)
{
  Scan();
  const std::string a = Src() + "a.glsl";
  const std::string head = "Could not parse the include directive '";
  const std::string where = "' on line '2' when loading shader file '" + a + "'. ";
  struct Case
  {
    const char* directive;
    const char* missing;
  };
  // The opening character decides which closing one is reported missing. With no opening
  // character, the message asks for either pair.
  const Case cases[] = {
      {"#include \"b.glsl", "Missing '\"'."},
      {"#include <b.glsl", "Missing '>'."},
      {"#include b.glsl", "Missing \" and \" or < and > pair around the include path."},
      {"#include", "Missing \" and \" or < and > pair around the include path."},
      // A word that only begins with "include" is still taken for the directive.
      {"#includes \"b.glsl\"", "Missing \" and \" or < and > pair around the include path."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    ke::test::LogCapture log;
    const std::string text = std::string("void f();\n") + c.directive + "\nvoid g();\n";
    std::string out;
    EXPECT_FALSE(ShaderFileLoader::Get().LoadSource(FilePath(a), &text, out));
    EXPECT_TRUE(Contains(log.Texts(), head + c.directive + where + c.missing)) << log.Texts().front();
  }
}

TEST_F(LoaderTest, EachFileIsExpandedOncePerLoad)
{
  Write("self.glsl", "S\n#include \"self.glsl\"\n");
  Write("x.glsl", "#include \"y.glsl\"\n#include \"z.glsl\"\n");
  Write("y.glsl", "#include \"common.glsl\"\n");
  Write("z.glsl", "#include \"common.glsl\"\n");
  Write("common.glsl", "C\n");
  Scan();
  const std::string self = Src() + "self.glsl";
  ke::test::LogCapture log;
  std::string out;
  ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(self), nullptr, out));
  // The root is not in the included set: its first self-include expands, the second is skipped.
  EXPECT_EQ(out, LineDirective(1, 0, self) + "S\n" + LineDirective(1, 1, self) + "S\n" + "\n" +
                     LineDirective(3, 1, self) + "\n" + LineDirective(3, 0, self));
  EXPECT_TRUE(Contains(log.Texts(), "Detected recursion. File '" + self + "' was already included, skipping ..."));

  out.clear();
  log.Reset();
  std::vector<FilePath> dependencies{FilePath(Src() + "common.glsl")};
  // x.glsl reaches common.glsl through both y.glsl and z.glsl. That is no cycle, yet the second
  // visit is skipped with the same recursion message. An entry already in the dependency list does
  // not count as included: common.glsl is still expanded once. The root x.glsl is not added to the
  // list.
  ASSERT_TRUE(ShaderFileLoader::Get().LoadFile(FilePath(Src() + "x.glsl"), nullptr, out, dependencies));
  EXPECT_EQ(std::count(out.begin(), out.end(), 'C'), 1);
  EXPECT_TRUE(Contains(log.Texts(), "Detected recursion. File '" + Src() + "common.glsl' was already included, "
                                    "skipping ..."));
  // common.glsl was listed already; y and z are added.
  ASSERT_EQ(dependencies.size(), 3u);
}

TEST_F(LoaderTest, IncludeResolution)
{
  // The three includes cover three lookups: lib.glsl exists in two places and the one beside the
  // including file wins, sub/only.glsl exists just under inc, and ../up.glsl climbs out of shaders
  // but stays below the source root.
  Write("shaders/a.glsl", "#include \"lib.glsl\"\n#include <sub/only.glsl>\n#include \"../up.glsl\"\n");
  Write("shaders/lib.glsl", "NEAR\n");
  Write("inc/lib.glsl", "FAR\n");
  Write("inc/sub/only.glsl", "ONLY\n");
  Write("up.glsl", "UP\n");
  Scan();
  // Has to come before the load, since sub/only.glsl cannot be found beside a.glsl.
  ShaderFileLoader::Get().SetIncludeDirectories({FilePath(Src() + "inc")});
  std::string out;
  ASSERT_TRUE(ShaderFileLoader::Get().LoadSource(FilePath(Src() + "shaders/a.glsl"), nullptr, out));
  EXPECT_NE(out.find("NEAR\n"), std::string::npos);
  EXPECT_EQ(out.find("FAR\n"), std::string::npos);
  EXPECT_NE(out.find("ONLY\n"), std::string::npos);
  EXPECT_NE(out.find("UP\n"), std::string::npos);
}

TEST_F(LoaderTest, IncludePathsStayInsideTheSourceRoot)
{
  Write("a.glsl", "");
  Scan();
  // A file beside the source root, outside it.
  ASSERT_TRUE(FileStream::WriteFile(FilePath(mRoot + "secret.glsl"), std::string("SECRET\n")));
  const std::string a = Src() + "a.glsl";
  struct Case
  {
    std::string directive;
    std::string error;
  };
  // The second path enters sub, returns to the root and then climbs one level above it, so a check
  // of the first component alone would not catch it. Backslashes become slashes before the path is
  // judged, which is why the messages show '//host/share/x.glsl' and 'C:/x.glsl'. The last path
  // stays inside the root and gets the plain not-found error instead of a refusal.
  const Case cases[] = {
      {"#include \"../secret.glsl\"", "Refused shader include path '../secret.glsl': it leads outside the shader "
                                      "source root"},
      {"#include \"sub/../../secret.glsl\"", "Refused shader include path 'sub/../../secret.glsl': it leads outside "
                                             "the shader source root"},
      {"#include \"" + mRoot + "secret.glsl\"",
       "Refused shader include path '" + mRoot + "secret.glsl': absolute paths are not allowed"},
      {"#include \"\\\\host\\share\\x.glsl\"",
       "Refused shader include path '//host/share/x.glsl': absolute paths are not allowed"},
      {"#include \"C:\\x.glsl\"", "Refused shader include path 'C:/x.glsl': absolute paths are not allowed"},
      {"#include \"missing.glsl\"", "Failed to locate shader include file 'missing.glsl'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.directive);
    ke::test::LogCapture log;
    const std::string text = c.directive + "\n";
    std::string out;
    EXPECT_FALSE(ShaderFileLoader::Get().LoadSource(FilePath(a), &text, out));
    // The outside file really exists, so this would notice its text reaching the output even when
    // the load reports failure.
    EXPECT_EQ(out.find("SECRET"), std::string::npos);
    EXPECT_TRUE(Contains(log.Texts(), c.error));
  }
}

TEST_F(LoaderTest, AssetLoads)
{
  const Guid root = Guid::Generate(), broken = Guid::Generate();
  Write("root.glsl", "#include \"mid.glsl\"\nR\n", root);
  Write("mid.glsl", "M\n");
  // The broken asset fails two levels down: broken.glsl includes bad.glsl, which includes
  // gone.glsl, and that file does not exist.
  Write("broken.glsl", "#include \"bad.glsl\"\n", broken);
  Write("bad.glsl", "#include \"gone.glsl\"\n");
  Scan();

  std::string out = "old";
  ASSERT_TRUE(ShaderFileLoader::Get().LoadAsset(root, out));
  // Finding the marker at position 0 shows that the earlier content of out was replaced, not
  // appended to.
  EXPECT_EQ(out.rfind(LineDirective(1, 0, Src() + "root.glsl"), 0), 0u);
  EXPECT_NE(out.find("M\n"), std::string::npos);

  struct Case
  {
    Guid id;
    std::vector<std::string> errors;
  };
  const Guid unknown = Guid::Generate();
  // Errors are listed from the innermost file outwards, as each level reports its own failure. The
  // whole log is compared, so an extra, absent or reordered message fails the case.
  const Case cases[] = {
      {unknown, {"Unable to load shader asset '" + unknown.ToString() + "'"}},
      {broken,
       {"Failed to locate shader include file 'gone.glsl'", "Failed to load the include file '" + Src() + "bad.glsl'",
        "Unable to load shader asset '" + broken.ToString() + "'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.ToString());
    ke::test::LogCapture log;
    out = "old";
    EXPECT_FALSE(ShaderFileLoader::Get().LoadAsset(c.id, out));
    // A failed load leaves the caller's string as it was, unlike a successful one.
    EXPECT_EQ(out, "old");
    EXPECT_EQ(log.Texts(), c.errors);
  }

  // A path the database does not know.
  ke::test::LogCapture log;
  EXPECT_FALSE(ShaderFileLoader::LoadShaderFile(FilePath(mRoot + "nowhere.glsl")));
  EXPECT_EQ(log.Texts(), std::vector<std::string>{"Failed to locate shader file '" + mRoot + "nowhere.glsl'"});
}

} // namespace
} // namespace ke::render::test
