// What the savers of the core layer write: the XML writer produces only documents the
// reader takes back as they were, and a save cut short keeps the file it would replace.
#include "Core/File/Tests/FileSizeLimit.h"
#include "Core/KEAny.h"
#include "Core/XFile.h"
#include "Core/XNode.h"
#include "LogCapture.h"
#include "TestRegistry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <unistd.h>

namespace {

using ke::XFile;
using ke::XNode;
using ke::test::LogCapture;

class SaveTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    mDir = std::filesystem::temp_directory_path() / ("ke_core_save_" + std::to_string(::getpid()));
    std::filesystem::create_directories(mDir);
  }
  void TearDown() override { std::filesystem::remove_all(mDir); }
  std::string Path(const char* name) const { return (mDir / name).string(); }
  void Write(const char* name, const std::string& bytes) { std::ofstream(Path(name), std::ios::binary) << bytes; }
  std::string Read(const char* name) const
  {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> Names() const
  {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(mDir)) names.push_back(e.path().filename().string());
    return names;
  }

  std::filesystem::path mDir;
};

// U+0000 is the one character the reader refuses: a text holding it is not written (the
// save fails, the old file stays), every other byte goes out and comes back as it was.
TEST_F(SaveTest, XmlTextsReadBackAsTheyWereOrAreNotWritten)
{
  const std::string nul("a\0b", 3);
  const struct
  {
    const char* name;
    std::string text;
    bool inAttribute;
    const char* refusal; // empty: written and read back
  } cases[] = {
      {"NUL in a text", nul, false, "XNode::BuildXMLText: the text of 'v' holds U+0000, which XML cannot carry, not written"},
      {"NUL alone", std::string(1, '\0'), false,
       "XNode::BuildXMLText: the text of 'v' holds U+0000, which XML cannot carry, not written"},
      {"NUL in an attribute", nul, true,
       "XNode::BuildXMLText: attribute 'k' holds U+0000, which XML cannot carry, not written"},
      {"other control characters", "\x01\x08\x0b\x1f\x7f", false, ""},
      {"control characters in an attribute", "\x01\t\n\r", true, ""},
      {"white space alone", " \t\r\n ", false, ""},
      {"one space", " ", false, ""},
      {"white space around", "  x  ", false, ""},
      {"markup", "<a href=\"x\">&amp;'</a>", false, ""},
      {"white space alone in an attribute", " ", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("doc.xml", "old");
    XNode doc;
    XNode& v = doc.AddChild("v");
    if (c.inAttribute) v.SetAttribute("k", c.text);
    else v.SetString(c.text);
    LogCapture log;
    const bool saved = XNode::SaveXMLFile(doc, Path("doc.xml"), "");
    if (*c.refusal) {
      EXPECT_FALSE(saved);
      EXPECT_EQ(log.Texts(), std::vector<std::string>{c.refusal});
      EXPECT_EQ(Read("doc.xml"), "old");
      continue;
    }
    ASSERT_TRUE(saved);
    XNode back;
    ASSERT_TRUE(XNode::LoadXMLFile(back, Path("doc.xml")));
    XNode* read = back.GetRoot().FindChild("v");
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(std::string(c.inAttribute ? read->GetAttribute("k").text : XNode::EnsureParsed(read->value).text), c.text);
  }
}

// Every saver over the whole-file writers: cut short by a file-size limit, it reports
// false and the old file stays whole.
TEST_F(SaveTest, FailedSavesKeepTheOldFile)
{
  ke::test::EnsureBuiltinTypes();
  const std::string big(64 * 1024, 'n');
  XNode doc;
  doc.AddChild("big").SetString(big);
  ke::KEAny text;
  ASSERT_TRUE(text.CreateDefault(KETYPE_string));
  *static_cast<std::string*>(text.ValuePtr()) = big;
  const struct
  {
    const char* name;
    std::function<bool(const std::string&)> save;
  } savers[] = {
      {"XFile::SaveToFile", [&](const std::string& p) { return XFile::SaveToFile(big, p); }},
      {"XNode::SaveXMLFile", [&](const std::string& p) { return XNode::SaveXMLFile(doc, p, ""); }},
      {"XNode::SaveXMLFileIfChanged", [&](const std::string& p) { return XNode::SaveXMLFileIfChanged(doc, p, ""); }},
      {"KEAny::SaveToFile", [&](const std::string& p) { return text.SaveToFile(p); }},
  };
  for (const auto& s : savers) {
    SCOPED_TRACE(s.name);
    Write("saved", "old content");
    bool ok = true;
    {
      ke::test::FileSizeLimit limit(1024);
      ASSERT_TRUE(limit.Active());
      ok = s.save(Path("saved"));
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(Read("saved"), "old content");
    EXPECT_EQ(Names(), std::vector<std::string>{"saved"});
    EXPECT_TRUE(s.save(Path("saved")));
    EXPECT_GT(Read("saved").size(), big.size());
  }
}

} // namespace
