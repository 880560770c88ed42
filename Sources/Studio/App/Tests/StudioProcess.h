// Runs the studio executable for a test: its own temporary data folder
// (XDG_DATA_HOME), standard output and error into a file, a bounded run time
// (killed after it), and the log text read back.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace ke::studio::test {

// The occurrences of `what` in text (a run's output), not overlapping.
inline size_t Count(const std::string& text, const std::string& what)
{
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class StudioProcess {
public:
  StudioProcess();
  ~StudioProcess();

  std::filesystem::path DataHome() const { return mDir / "data"; }
  std::filesystem::path UserData() const { return DataHome() / "Kelvane" / "Kelvane Studio" / "UserData"; }

  // Extra environment changes for the child: "NAME=value" sets, "NAME" removes.
  std::vector<std::string> env;
  // The executable to start; empty: the default flavour.
  std::string executable;

  // Starts the executable with the arguments; false when it cannot start.
  bool Start(const std::vector<std::string>& args);
  // Waits up to `seconds` for the process to end; true when it ended (exit code kept).
  bool Wait(double seconds);
  // Waits up to `seconds` for text to appear in the output; false on timeout or exit.
  bool WaitForOutput(const std::string& text, double seconds);
  void Signal(int sig);
  // Starts, waits up to `seconds`, kills on timeout; the exit code or -1.
  int Run(const std::vector<std::string>& args, double seconds);

  std::string Output() const;
  int ExitCode() const { return mExitCode; }
  bool Running() const { return mPid > 0; }
  int Pid() const { return mPid; }

private:
  std::filesystem::path mDir;
  int mPid = -1;
  int mExitCode = -1;
};

} // namespace ke::studio::test
