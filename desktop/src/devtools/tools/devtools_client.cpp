// brindle-inspect: asks a running application's developer-tools inspector
// for its log records, configuration or metrics, and prints each answer in
// protobuf's JSON form, one record a line.
//   brindle-inspect [--port P] logs [--level L] [--backlog] | config | metrics
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>

#include "config/configuration.hpp"
#include "devtools.grpc.pb.h"
#include "devtools/discovery_file.hpp"
#include "shell/instance_directory.hpp"

namespace {

namespace v1 = brindle::devtools::v1;
namespace devtools = brindle::desktop::devtools;

// Ends in a literal newline and, being a view of a string literal, in a terminator as well, which
// is what lets main pass data() to fputs.
constexpr std::string_view kUsage =
    "usage: brindle-inspect [--port P] logs [--level L] [--backlog] | config | metrics\n"
    "  L: trace, debug, info, warn or error\n"
    "  without --port, the port is read from the running application's devtools.json\n";
// Returned only when the arguments do not parse; a call or a write that fails ends with
// kFailureExit, so a script can tell the two apart.
constexpr int kUsageExit = 2;
constexpr int kFailureExit = 1;
// Bounds config and metrics only. The log stream gets no deadline, since it may run for as long as
// the application does.
constexpr std::chrono::seconds kCallLimit{10};

enum class Command { Logs, Config, Metrics };

struct Options {
  // Empty unless --port was given; run then takes the port from the discovery file.
  std::optional<std::uint16_t> port;
  Command command = Command::Metrics;
  // Stays unspecified without --level and is sent to the inspector like that.
  v1::Level level = v1::LEVEL_UNSPECIFIED;
  bool backlog = false;
};

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  // Five digits keep value at 99999 or less, so the multiplication below cannot overflow. "65536"
  // passes here and is refused by the range check after the loop; "00080" is accepted as 80.
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Accepts any letter case by looking up the upper-cased text among the enum's value names: "warn"
// becomes "WARN".
std::optional<v1::Level> parse_level(std::string_view text) {
  std::string upper;
  // toupper is undefined for negative values other than EOF, which a plain char can hold for
  // non-ASCII bytes; hence the cast to unsigned char.
  for (char c : text) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  v1::Level level = v1::LEVEL_UNSPECIFIED;
  // The lookup also knows the name LEVEL_UNSPECIFIED, so the second test refuses it when a user
  // types it.
  if (!v1::Level_Parse(upper, &level) || level == v1::LEVEL_UNSPECIFIED) return std::nullopt;
  return level;
}

// Reads from left to right with i as the next unread argument. --port counts only ahead of the
// command, the other options only after logs; anything left over or out of place gives nullopt,
// which main answers with the usage text.
std::optional<Options> parse_arguments(const std::vector<std::string_view>& args) {
  Options options;
  std::size_t i = 0;
  if (i < args.size() && args[i] == "--port") {
    if (i + 1 >= args.size()) return std::nullopt;
    options.port = parse_port(args[i + 1]);
    if (!options.port) return std::nullopt;
    i += 2;
  }
  if (i >= args.size()) return std::nullopt;
  const auto command = args[i++];
  if (command == "config" || command == "metrics") {
    options.command = command == "config" ? Command::Config : Command::Metrics;
    // These commands take no options: for "config --backlog" i is 1 while the size is 2, so the
    // arguments are refused.
    return i == args.size() ? std::optional(options) : std::nullopt;
  }
  if (command != "logs") return std::nullopt;
  options.command = Command::Logs;
  // The options may come in any order and repeat; the last --level wins. A trailing --level
  // without a value fails the bounds test and falls to the refusing branch.
  while (i < args.size()) {
    if (args[i] == "--backlog") {
      options.backlog = true;
      ++i;
    } else if (args[i] == "--level" && i + 1 < args.size()) {
      auto level = parse_level(args[i + 1]);
      if (!level) return std::nullopt;
      options.level = *level;
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

std::string_view code_name(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "CANCELLED";
    case grpc::StatusCode::UNKNOWN: return "UNKNOWN";
    case grpc::StatusCode::INVALID_ARGUMENT: return "INVALID_ARGUMENT";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DEADLINE_EXCEEDED";
    case grpc::StatusCode::NOT_FOUND: return "NOT_FOUND";
    case grpc::StatusCode::ALREADY_EXISTS: return "ALREADY_EXISTS";
    case grpc::StatusCode::PERMISSION_DENIED: return "PERMISSION_DENIED";
    case grpc::StatusCode::UNAUTHENTICATED: return "UNAUTHENTICATED";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "RESOURCE_EXHAUSTED";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FAILED_PRECONDITION";
    case grpc::StatusCode::ABORTED: return "ABORTED";
    case grpc::StatusCode::OUT_OF_RANGE: return "OUT_OF_RANGE";
    case grpc::StatusCode::UNIMPLEMENTED: return "UNIMPLEMENTED";
    case grpc::StatusCode::INTERNAL: return "INTERNAL";
    case grpc::StatusCode::UNAVAILABLE: return "UNAVAILABLE";
    case grpc::StatusCode::DATA_LOSS: return "DATA_LOSS";
    default: return "UNKNOWN";
  }
}

int fail(std::string_view message) {
  fmt::print(stderr, "brindle-inspect: {}\n", message);
  return kFailureExit;
}

// The formatted string is a temporary that lives until the inner call returns, so the view it is
// passed as stays valid.
int fail(const grpc::Status& status) {
  return fail(fmt::format("{}: {}", code_name(status.error_code()), status.error_message()));
}

// One line each, flushed, so that a reader sees a stream's records as
// they come.
bool print(const google::protobuf::Message& message) {
  google::protobuf::util::JsonPrintOptions options;
  // Newlines inside string values are escaped in JSON, so without added whitespace a message takes
  // exactly one line.
  options.add_whitespace = false;
  // Otherwise fields at their default, such as 0 or false, would be left out and the keys would
  // differ from record to record.
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string json;
  if (!google::protobuf::util::MessageToJsonString(message, &json, options).ok()) return false;
  json += '\n';
  // A short write or a failed flush, as on a full disk, counts as failure, which lets run stop
  // instead of losing output silently.
  return std::fwrite(json.data(), 1, json.size(), stdout) == json.size() && std::fflush(stdout) == 0;
}

// Writes to error only when it returns nullopt.
std::optional<std::uint16_t> port_from_discovery_file(std::string& error) {
  const auto dir = brindle::desktop::shell::instance_directory(brindle::desktop::config::application_config().identifier);
  auto record = devtools::read_discovery_file(dir / devtools::kDiscoveryFileName);
  if (!record) {
    error = record.error();
    return std::nullopt;
  }
  return record->port;
}

int run(const Options& options) {
  std::uint16_t port = 0;
  if (options.port) {
    port = *options.port;
  } else {
    std::string error;
    auto found = port_from_discovery_file(error);
    if (!found) return fail(error);
    port = *found;
  }

  grpc::ChannelArguments arguments;
  // The inspector is on this machine's loopback; a configured proxy is not.
  arguments.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  // A literal IPv4 address needs no name lookup. Creating the channel does not wait for a
  // connection, so a port nobody listens on shows up as the status of the call.
  auto channel = grpc::CreateCustomChannel(fmt::format("ipv4:127.0.0.1:{}", port), grpc::InsecureChannelCredentials(),
                                           arguments);
  auto stub = v1::Inspector::NewStub(channel);

  if (options.command == Command::Logs) {
    grpc::ClientContext context;
    v1::StreamLogsRequest request;
    request.set_min_level(options.level);
    request.set_backlog(options.backlog);
    auto reader = stub->StreamLogs(&context, request);
    v1::LogRecord record;
    // Read returns false both at the regular end of the stream and on an error; the status from
    // Finish tells which it was.
    while (reader->Read(&record)) {
      if (!print(record)) {
        // Without the cancel, Finish could wait on a stream the server keeps open. Its status is
        // dropped, because the failed write is what gets reported.
        context.TryCancel();
        reader->Finish();
        return fail("cannot write the answer");
      }
    }
    auto status = reader->Finish();
    return status.ok() ? 0 : fail(status);
  }

  grpc::ClientContext context;
  // The deadline is a point in time, not a duration, and must be set before the call starts.
  context.set_deadline(std::chrono::system_clock::now() + kCallLimit);
  grpc::Status status;
  // Remains true when the call fails, since nothing is printed then; the status is therefore
  // tested first below.
  bool printed = true;
  if (options.command == Command::Config) {
    v1::AppConfig reply;
    status = stub->GetConfig(&context, v1::GetConfigRequest(), &reply);
    if (status.ok()) printed = print(reply);
  } else {
    v1::Metrics reply;
    status = stub->GetMetrics(&context, v1::GetMetricsRequest(), &reply);
    if (status.ok()) printed = print(reply);
  }
  if (!status.ok()) return fail(status);
  return printed ? 0 : fail("cannot write the answer");
}

}  // namespace

int main(int argc, char** argv) {
  // The views point into argv, which outlives every use of them here.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // Help is recognised only as the sole argument and goes to standard output with exit code 0.
  // "--help config" reaches the parser instead, which refuses it.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsage.data(), stdout);
    return 0;
  }
  auto options = parse_arguments(args);
  if (!options) {
    std::fputs(kUsage.data(), stderr);
    return kUsageExit;
  }
  return run(*options);
}
