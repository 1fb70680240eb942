#pragma once
// The fuzz targets: each takes one input and returns 0, and reports a broken
// property through fail(). libFuzzer runs one target per program
// (libfuzzer_main.cpp); the replay test runs them all over the kept inputs.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace brindle::fuzz {

using TargetFn = int (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  std::string_view name;  // also the folder of its inputs below corpus/ and regressions/
  TargetFn run;
};

int json_reader(const std::uint8_t* data, std::size_t size);
int yaml_reader(const std::uint8_t* data, std::size_t size);
int manifest(const std::uint8_t* data, std::size_t size);
int marker(const std::uint8_t* data, std::size_t size);
int duration(const std::uint8_t* data, std::size_t size);
int time(const std::uint8_t* data, std::size_t size);
int template_renderer(const std::uint8_t* data, std::size_t size);
int charset(const std::uint8_t* data, std::size_t size);
int http_request(const std::uint8_t* data, std::size_t size);

std::span<const Target> targets();

// A broken property: aborts under libFuzzer; the replay test installs a
// handler of its own so that one failing input does not end the run.
using FailureHandler = void (*)(std::string_view what);
void set_failure_handler(FailureHandler handler);
void fail(std::string_view what);

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace brindle::fuzz
