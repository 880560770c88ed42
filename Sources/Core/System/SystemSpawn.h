// Internals of Core/System shared by its files: starting programs without a
// shell and the hand-off to the window's thread.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace ke::system::detail {

// posix_spawnp of arguments[0] (looked up on PATH) with the parent's
// environment and only the standard streams (or /dev/null for them). Returns
// the process id, or -1 with error set to the errno value.
pid_t Spawn(const std::vector<std::string>& arguments, bool inheritStdStreams, bool newSession, int& error);

// Lets a started program end without being waited for by its caller.
void ReapInBackground(pid_t pid);

// Starts a program cut off from our console and does not wait; false when it
// could not be started.
bool StartDetached(const std::vector<std::string>& arguments);

// Runs the work on the window's thread through the installed platform owner;
// false when there is none or it refused.
bool RunOnOwner(const std::function<void()>& work);

} // namespace ke::system::detail
