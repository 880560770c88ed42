/*
 * Spawns a child with a rebuilt environment and its output sent to a file in a fresh temporary
 * folder, then polls for its end or for text in that file. The child's pid is the shared state:
 * positive while a child is still to be reaped, -1 otherwise. Both polling methods can reap the
 * child, and whichever does so stores the exit code and resets the pid, so later signals and the
 * destructor cannot hit a reused pid.
 */
#include "StudioProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace ke::studio::test {

StudioProcess::StudioProcess()
{
  std::string pattern = (std::filesystem::temp_directory_path() / "ke_studio_XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  mDir = pattern;
  std::filesystem::create_directories(DataHome());
}

StudioProcess::~StudioProcess()
{
  // A child still held here is killed and reaped first, so it leaves no zombie and stops writing
  // before its folder is removed.
  if (mPid > 0) {
    ::kill(mPid, SIGKILL);
    int status = 0;
    ::waitpid(mPid, &status, 0);
  }
  std::error_code ec;
  std::filesystem::remove_all(mDir, ec);
}

bool StudioProcess::Start(const std::vector<std::string>& args)
{
  std::vector<std::string> envText;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "XDG_DATA_HOME";
    // An entry without '=' yields its whole text as the name, so "DISPLAY" drops the inherited
    // variable here and the later loop adds nothing back.
    for (const std::string& change : env)
      if (change.substr(0, change.find('=')) == name) replaced = true;
    if (!replaced) envText.push_back(entry);
  }
  envText.push_back("XDG_DATA_HOME=" + DataHome().string());
  for (const std::string& change : env)
    if (change.find('=') != std::string::npos) envText.push_back(change);

  std::vector<std::string> argText{executable.empty() ? std::string(KE_STUDIO_EXE) : executable};
  argText.insert(argText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // These pointers refer into the strings' own buffers, so argText and envText must not change
  // from here until the spawn.
  for (std::string& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string out = (mDir / "output.txt").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Runs after the open action, so standard error joins the file rather than the parent's standard
  // output.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argText[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  mPid = pid;
  return true;
}

bool StudioProcess::Wait(double seconds)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (mPid > 0) {
    int status = 0;
    const pid_t r = ::waitpid(mPid, &status, WNOHANG);
    if (r == mPid) {
      // Death by signal maps to 128 plus its number, as shells do: SIGKILL (9) gives 137.
      mExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      mPid = -1;
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool StudioProcess::WaitForOutput(const std::string& text, double seconds)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    if (Output().find(text) != std::string::npos) return true;
    if (mPid <= 0 || std::chrono::steady_clock::now() >= deadline) return false;
    int status = 0;
    if (::waitpid(mPid, &status, WNOHANG) == mPid) {
      mExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      mPid = -1;
      // The child may have written the text after the read above and before it exited, so the file
      // is read once more.
      return Output().find(text) != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void StudioProcess::Signal(int sig)
{
  if (mPid > 0) ::kill(mPid, sig);
}

int StudioProcess::Run(const std::vector<std::string>& args, double seconds)
{
  if (!Start(args)) return -1;
  if (!Wait(seconds)) {
    // The second wait reaps the killed child; the caller still gets -1, not the stored 137.
    Signal(SIGKILL);
    Wait(10.0);
    return -1;
  }
  return mExitCode;
}

std::string StudioProcess::Output() const
{
  std::ifstream in(mDir / "output.txt");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace ke::studio::test
