// `duration TEXT` and `time TEXT`: the duration parser and the RFC 3339
// reader and writer, seen from outside.
#include <chrono>
#include <string>

#include "harness.hpp"
#include "utils/text/duration.hpp"
#include "utils/text/time.hpp"

namespace brindle::harness {
namespace time_commands {
namespace {

const bool registered = add_commands([](CLI::App& app) {
  auto* duration = app.add_subcommand("duration", "parse a duration text and print its whole seconds");
  auto duration_text = std::make_shared<std::string>();
  duration->add_option("text", *duration_text, "the duration text")->required();
  duration->callback([duration_text] {
    auto parsed = utils::parse_duration(*duration_text);
    if (!parsed) fail(parsed.error().to_string());
    succeed(std::to_string(std::chrono::duration_cast<std::chrono::seconds>(*parsed).count()));
  });

  auto* time = app.add_subcommand("time", "read an RFC 3339 date-time and write it back in UTC");
  auto time_text = std::make_shared<std::string>();
  time->add_option("text", *time_text, "the date-time text")->required();
  time->callback([time_text] {
    auto parsed = utils::parse_rfc3339(*time_text);
    if (!parsed) fail(parsed.error());
    succeed(json_string(utils::format_rfc3339(*parsed)));
  });
});

}  // namespace
}  // namespace time_commands
}  // namespace brindle::harness
