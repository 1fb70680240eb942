#pragma once
// Polls until a condition holds. The limit only guards against a hang: no
// test depends on how long anything takes, and a machine busy with other
// builds and test runs takes many times longer than an idle one.
#include <chrono>
#include <thread>

namespace brindle::testing {

inline constexpr std::chrono::seconds kEventuallyLimit{120};

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = kEventuallyLimit,
                std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace brindle::testing
