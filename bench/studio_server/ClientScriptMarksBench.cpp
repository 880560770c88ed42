// What one client message of 256 new script paths costs the frame thread in writing the
// list of uploaded scripts (".client-scripts"), on a list of 1 MiB and of 4.8 MiB:
// - rewrite: the whole list written and flushed to the disk once per new path (the form
//   the server had before marks were appended);
// - append: the message's new lines in one append, the flush to the disk handed to a
//   worker (the server's form).
// Both end with the same list, checked before anything is timed.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

void Require(bool ok, const char* what)
{
  if (ok) return;
  std::fprintf(stderr, "bench: %s\n", what);
  std::abort();
}

fs::path Folder()
{
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "ke_marks_bench_XXXXXX").string();
    Require(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
    return fs::path(pattern);
  }();
  return folder;
}

std::set<std::string> ExistingMarks(size_t bytes)
{
  std::set<std::string> marks;
  size_t size = 0;
  for (int i = 0; size < bytes; ++i) {
    std::string path = "Scripts/Old/Folder" + std::to_string(i % 97) + "/Script" + std::to_string(i) + ".lua";
    size += path.size() + 1;
    marks.insert(std::move(path));
  }
  return marks;
}

std::vector<std::string> MessagePaths(int round)
{
  std::vector<std::string> paths;
  for (int i = 0; i < 256; ++i) paths.push_back("Scripts/Up/R" + std::to_string(round) + "/S" + std::to_string(i) + ".lua");
  return paths;
}

bool WriteSynced(const fs::path& path, const std::string& text)
{
  const fs::path temp = path.string() + ".tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size()) && ::fsync(fd) == 0;
  ::close(fd);
  return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

void Rewrite(std::set<std::string>& marks, const std::vector<std::string>& paths, const fs::path& list)
{
  for (const std::string& path : paths) {
    if (!marks.insert(path).second) continue;
    std::string text;
    for (const std::string& m : marks) text += m + "\n";
    Require(WriteSynced(list, text), "rewrite failed");
  }
}

void Append(std::set<std::string>& marks, const std::vector<std::string>& paths, const fs::path& list,
            std::future<void>& flush)
{
  std::string lines;
  for (const std::string& path : paths)
    if (marks.insert(path).second) lines += path + "\n";
  const int fd = ::open(list.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  Require(fd >= 0 && ::write(fd, lines.data(), lines.size()) == ssize_t(lines.size()), "append failed");
  if (flush.valid()) flush.wait();
  flush = std::async(std::launch::async, [fd] {
    ::fdatasync(fd);
    ::close(fd);
  });
}

std::set<std::string> ReadList(const fs::path& list)
{
  std::ifstream in(list);
  std::set<std::string> out;
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

void Seed(const std::set<std::string>& marks, const fs::path& list)
{
  std::string text;
  for (const std::string& m : marks) text += m + "\n";
  Require(WriteSynced(list, text), "seed failed");
}

void CheckSameResult(size_t bytes)
{
  static std::set<size_t> checked;
  if (!checked.insert(bytes).second) return;
  const std::set<std::string> start = ExistingMarks(bytes);
  std::set<std::string> a = start, b = start;
  const fs::path la = Folder() / "check-rewrite", lb = Folder() / "check-append";
  Seed(start, la);
  Seed(start, lb);
  Rewrite(a, MessagePaths(0), la);
  std::future<void> flush;
  Append(b, MessagePaths(0), lb, flush);
  flush.wait();
  Require(a == b && ReadList(la) == ReadList(lb) && ReadList(la) == a, "the two forms leave different lists");
}

void BM_MarksRewritePerPath(benchmark::State& state)
{
  const size_t bytes = size_t(state.range(0)) << 10;
  CheckSameResult(bytes);
  const fs::path list = Folder() / "rewrite";
  std::set<std::string> marks = ExistingMarks(bytes);
  Seed(marks, list);
  int round = 0;
  for (auto _ : state) Rewrite(marks, MessagePaths(++round), list);
  state.counters["list_KiB"] = double(fs::file_size(list)) / 1024.0;
}

void BM_MarksAppendPerMessage(benchmark::State& state)
{
  const size_t bytes = size_t(state.range(0)) << 10;
  CheckSameResult(bytes);
  const fs::path list = Folder() / "append";
  std::set<std::string> marks = ExistingMarks(bytes);
  Seed(marks, list);
  std::future<void> flush;
  int round = 0;
  for (auto _ : state) Append(marks, MessagePaths(++round), list, flush);
  if (flush.valid()) flush.wait();
  state.counters["list_KiB"] = double(fs::file_size(list)) / 1024.0;
}

// 1 MiB and 4.8 MiB of list before the first message.
BENCHMARK(BM_MarksRewritePerPath)->Arg(1024)->Arg(4915)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarksAppendPerMessage)->Arg(1024)->Arg(4915)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
