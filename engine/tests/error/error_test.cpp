#include "error/error.hpp"

#include <gtest/gtest.h>

namespace brindle {
namespace {

using Kind = BrindleError::Kind;

TEST(BrindleErrorTest, DisplayTexts) {
  struct Case {
    BrindleError error;
    std::string expected;
  };
  const Case cases[] = {
      {BrindleError::io(error::IoError::from_errno(ENOENT, "gone")), "I/O error: gone"},
      {BrindleError::configuration("c"), "Configuration error: c"},
      {BrindleError::manifest("m"), "Manifest error: m"},
      {BrindleError::service("web", "boom"), "Service 'web' error: boom"},
      {BrindleError::process("p"), "Process error: p"},
      {BrindleError::health_check("web", "boom"), "Health check failed for 'web': boom"},
      {BrindleError::binary("b"), "Binary management error: b"},
      {BrindleError::state("s"), "State error: s"},
      {BrindleError::platform("p"), "Platform error: p"},
      {BrindleError::network("n"), "Network error: n"},
      {BrindleError::file_system("/tmp/m.yaml", "x"), "File system error at '/tmp/m.yaml': x"},
      {BrindleError::api("a"), "API error: a"},
      {BrindleError::serialization("s"), "Serialization error: s"},
      {BrindleError::resource_limit("r"), "Resource limit exceeded: r"},
      {BrindleError::service_not_found("web"), "Service 'web' not found"},
      {BrindleError::invalid_state_transition("t"), "Invalid state transition: t"},
      {BrindleError::timeout("health probe"), "Operation timed out: health probe"},
      {BrindleError::permission_denied("d"), "Permission denied: d"},
      {BrindleError::template_error("t"), "Template error: t"},
      {BrindleError::unsupported_service_type("docker", {"binary", "static"}),
       "Unsupported service type 'docker'. Supported types: binary, static"},
      {BrindleError::unsupported_service_type("docker", {}), "Unsupported service type 'docker'. Supported types: "},
      {BrindleError::service_control("c"), "Service control error: c"},
      {BrindleError::file_system(std::string("/tmp/a\xff") + "b", "x"), "File system error at '/tmp/a\xEF\xBF\xBD" "b': x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.expected);
    EXPECT_EQ(fmt::format("{}", c.error), c.expected);
  }
}

TEST(BrindleErrorTest, IoErrorKeepsTheSystemError) {
  auto e = BrindleError::from(error::IoError::from_errno(ENOENT));
  EXPECT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.io_error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(e.to_string(), "I/O error: No such file or directory (os error 2)");
}

TEST(BrindleErrorTest, HttpClientErrorBecomesNetwork) {
  auto e = BrindleError::from(error::HttpClientError{"connection refused"});
  EXPECT_EQ(e.kind(), Kind::Network);
  EXPECT_EQ(e.to_string(), "Network error: connection refused");
}

struct Lower {
  std::string text;
  std::string to_string() const { return text; }
};

TEST(ErrorContextTest, VariantChosenByFirstKeyword) {
  struct Case {
    std::string clause;
    Kind kind;
  };
  const Case cases[] = {
      {"Failed to create HTTP network client", Kind::Network},
      {"Invalid restart delay configuration '5x'", Kind::Configuration},
      {"Manifest network settings", Kind::Manifest},
      {"Network state", Kind::Network},
      {"Database binary", Kind::State},
      {"render config", Kind::Configuration},
      {"PROCESSING queue", Kind::Process},
      {"statement", Kind::State},
      {"binary fetch", Kind::Binary},
      {"template x", Kind::Template},
      {"Rendering", Kind::Template},
      {"Something failed", Kind::Configuration},
  };
  for (const auto& c : cases) {
    error::Expected<int, Lower> failed = unexpected(Lower{"E"});
    Result<int> r = context(std::move(failed), c.clause);
    ASSERT_FALSE(r) << c.clause;
    EXPECT_EQ(r.error().kind(), c.kind) << c.clause;
    EXPECT_EQ(r.error().message(), c.clause + ": E");
  }
}

TEST(ErrorContextTest, NetworkContextDisplay) {
  error::Expected<int, error::HttpClientError> failed = unexpected(error::HttpClientError{"E"});
  auto r = context(std::move(failed), "Failed to create HTTP network client");
  EXPECT_EQ(r.error().to_string(), "Network error: Failed to create HTTP network client: E");
}

TEST(ErrorContextTest, SuccessPassesThrough) {
  error::Expected<int, Lower> ok = 7;
  auto r = context(std::move(ok), "manifest");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 7);
  error::Expected<void, Lower> ok_void;
  EXPECT_TRUE(context(std::move(ok_void), "anything"));
}

}  // namespace
}  // namespace brindle
