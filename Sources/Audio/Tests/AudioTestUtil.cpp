/*
 * Sets the OpenAL driver of the test process before any test runs, and restarts the same binary
 * with a changed environment for tests that need another driver.
 */
#include "AudioTestUtil.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace {

// The parent run mixes on the null driver; child runs bring their own setting.
const bool gNullDriver = [] {
  // Runs during static initialisation, ahead of main, so no device can open first.
  if (!std::getenv("KE_AUDIO_TEST_MODE")) setenv("ALSOFT_DRIVERS", "null", 1);
  return true;
}();

} // namespace

namespace ke::audio::test {

std::string SilentOgg(const std::string& model, double seconds, bool statesLength)
{
  return MakeSilentOgg(ReadTone(model), seconds, statesLength);
}

int RunChild(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& env)
{
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    // Inherited settings are dropped, or the parent's null driver would reach the child.
    if (std::strncmp(*e, "ALSOFT_", 7) == 0 || std::strncmp(*e, "KE_AUDIO_TEST_MODE=", 19) == 0) continue;
    vars.emplace_back(*e);
  }
  for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
  // These pointers refer into vars, which must not change from here on.
  std::vector<char*> envp;
  for (std::string& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe";
  std::string filterArg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filterArg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Death by signal stays non-zero: signal 11 gives 139.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace ke::audio::test
