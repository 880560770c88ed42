// Waiting for the long-pool tasks of a scan or a preload.
#pragma once

#include <exception>
#include <future>
#include <vector>

namespace ke {

// Waits for every task in queue order, then rethrows the first exception that escaped
// one. No task may still be running when the caller leaves: each refers to state the
// caller owns (a source, records it expects to be settled).
inline void WaitForAllTasks(std::vector<std::future<void>>& tasks)
{
  std::exception_ptr failure;
  for (std::future<void>& task : tasks) {
    try {
      task.get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
}

} // namespace ke
