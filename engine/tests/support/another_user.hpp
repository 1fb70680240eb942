#pragma once
// Another local user's server on a loopback address: uid 12345 (by setpriv)
// runs brindle-test-squatter on ADDRESS:PORT, which answers every request
// 200 with permissive CORS and prints each one. It stands in for whoever
// would answer the engine's clients in its place. Needs root.
//
//   AnotherUsersServer squatter("::1", 7333);
//   ASSERT_NE(squatter.wait_ready(), 0);
//   ...
//   EXPECT_EQ(squatter.requests(), std::vector<std::string>{});
#include <cstdint>
#include <string>
#include <vector>

#include "support/background_program.hpp"
#include "support/temp_dir.hpp"

namespace brindle::testing {

inline constexpr unsigned kAnotherUser = 12345;

class AnotherUsersServer {
 public:
  // PORT 0: any free one.
  AnotherUsersServer(const std::string& address, std::uint16_t port);

  // Its port once it listens; 0 when it ended first (the address was taken)
  // or a couple of minutes passed.
  std::uint16_t wait_ready();
  // "METHOD TARGET origin=ORIGIN" of each request it received, in order.
  std::vector<std::string> requests() const;
  BackgroundProgram& program() { return program_; }

 private:
  TempDir dir_;
  BackgroundProgram program_;
};

}  // namespace brindle::testing
