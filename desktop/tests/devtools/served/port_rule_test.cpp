/*
 * Checks which port the inspector binds when its preferred one is held, and what it publishes
 * about itself. The table test occupies ports with real listeners and starts an inspector directly
 * for each row, while the second test uses the fixture's inspector and compares the system's TCP
 * listeners and devtools.json with it. Both rely on no other process listening in the same network
 * namespace.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "served.hpp"
#include "utils/os/socket_table.hpp"

namespace brindle::desktop::devtools::testing {
namespace {

using InspectorPortTest = ServedInspector;

TEST_F(InspectorPortTest, FollowsThePortTable) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> held;
    bool reuseport;
    std::uint16_t last_fallback;
    std::uint16_t expected;  // 0: stays off
  };
  // The order is 3033 first, then 1025 and upwards to last_fallback. With 3033 and 1025 held, the
  // result is 1026; the last row cuts the range at 1026, so three held ports exhaust it.
  const Case cases[] = {
      {"3033 free", {}, false, kLastFallbackPort, 3033},
      {"3033 held", {3033}, false, kLastFallbackPort, 1025},
      {"3033 and 1025 held", {3033, 1025}, false, kLastFallbackPort, 1026},
      // gRPC's default (SO_REUSEPORT) would share 3033 with this listener.
      {"3033 held with SO_REUSEPORT", {3033}, true, kLastFallbackPort, 1025},
      {"every port held", {3033, 1025, 1026}, false, 1026, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared inside the loop so that each row's listeners close before the next row starts; the
    // inspector, declared later, is destroyed before them.
    std::vector<utils::os::UniqueFd> holders;
    for (auto port : c.held) holders.push_back(hold_port(port, c.reuseport));
    if (c.reuseport) {
      // The port could be shared, so only the inspector's own setting keeps it off.
      auto sharer = hold_port(3033, true);
      // The sharer closes at the end of this block, before the inspector starts, leaving the first
      // holder alone on the port.
      ASSERT_TRUE(sharer);
    }
    auto p = parts();
    p.last_fallback_port = c.last_fallback;
    auto started = start_inspector(p);
    if (c.expected == 0) {
      ASSERT_FALSE(started);
      // The error names the last port tried, not the preferred one.
      EXPECT_EQ(started.error(), fmt::format(fmt::runtime(kNotStarted),
                                             "cannot bind 127.0.0.1:1026: Address already in use (os error 98)"));
      EXPECT_FALSE(std::filesystem::exists(runtime_ / "devtools.json"));
      continue;
    }
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ((*started)->port(), c.expected);
  }
}

// What `ss -ltn` shows: the inspector on 127.0.0.1:3033 and nowhere else,
// devtools.json naming it, private, gone once the inspector stops.
TEST_F(InspectorPortTest, ListensOnLoopbackOnlyAndPublishesItsPort) {
  ASSERT_TRUE(start());
  ASSERT_EQ(inspector_->port(), 3033);

  utils::os::LinuxSocketTable table;
  auto sockets = table.list();
  ASSERT_TRUE(sockets);
  std::vector<std::string> listeners;
  for (const auto& s : *sockets) {
    if (s.protocol == utils::os::Protocol::Tcp && s.state == utils::os::SocketState::Listen) {
      listeners.push_back(fmt::format("{}:{}", s.local_address_text(), s.local_port));
    }
  }
  // Comparing the whole list also rules out a second listener, such as one on a wildcard or IPv6
  // address.
  EXPECT_EQ(listeners, std::vector<std::string>{"127.0.0.1:3033"});

  const auto file = runtime_ / "devtools.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission and special bits and drops the file type, so exactly owner read
  // and write is required.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto json = utils::parse_json(brindle::testing::read_file(file));
  ASSERT_TRUE(json);
  EXPECT_EQ(text_at(*json, "pid"), std::to_string(::getpid()));
  EXPECT_EQ(text_at(*json, "port"), "3033");
  EXPECT_EQ(text_at(*json, "schema"), "brindle.devtools.v1");

  inspector_.reset();
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace brindle::desktop::devtools::testing
