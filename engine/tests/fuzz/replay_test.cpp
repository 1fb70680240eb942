// Every kept fuzz input (the seed corpus and each input that once failed)
// through the same target functions the fuzzers run, so that a fixed fault
// stays fixed without clang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "targets.hpp"

namespace brindle::fuzz {
namespace {

namespace fs = std::filesystem;

struct BrokenProperty : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_broken(std::string_view what) { throw BrokenProperty(std::string(what)); }

std::vector<fs::path> inputs_of(std::string_view target) {
  std::vector<fs::path> out;
  for (const char* kind : {"corpus", "regressions"}) {
    const fs::path dir = fs::path(BRINDLE_FUZZ_DIR) / kind / target;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.is_regular_file()) out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, KeptInputsKeepTheirProperties) {
  set_failure_handler(throw_broken);
  const Target target = GetParam();
  const auto inputs = inputs_of(target.name);
  // Every target has seeds; none would mean the folder was lost or renamed.
  ASSERT_FALSE(inputs.empty()) << target.name;
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0) << path;
    } catch (const BrokenProperty& e) {
      ADD_FAILURE() << path << ": " << e.what();
    }
  }
  set_failure_handler(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(targets().begin(), targets().end()),
                         [](const ::testing::TestParamInfo<Target>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brindle::fuzz
