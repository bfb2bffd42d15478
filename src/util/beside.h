// A request sent beside others rather than after them: started now on a thread of its own, its
// result taken once the run needs it. A listing that needs nothing from the reads then costs no
// wait of its own.
#pragma once

#include <functional>
#include <future>
#include <system_error>

namespace docferry {

// Starts `work` on a thread of its own. When no thread can be started, `work` runs when the
// result is first asked for, as it would have without this. The future's destructor waits for
// a started `work` to end, so nothing outlives what it uses.
template <typename T>
std::future<T> StartBeside(std::function<T()> work) {
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(work));
  }
}

}  // namespace docferry
