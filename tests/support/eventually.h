// Waiting in a test for what another thread or process does.
#pragma once

#include <chrono>
#include <thread>

namespace kvitor::test {

// Asks `done` every `every` until it holds or `limit` has passed, then once more; its last answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(50)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(every);
  }
  return done();
}

}  // namespace kvitor::test
