#include "shell/test_hooks.hpp"

namespace brindle::desktop::shell {
namespace {

// Installed once by the program's entry before anything else runs, and
// never replaced: readers need no lock.
TestHooks* installed = nullptr;

}  // namespace

TestHooks* test_hooks() { return installed; }

void install_test_hooks(std::unique_ptr<TestHooks> hooks) { installed = hooks.release(); }

}  // namespace brindle::desktop::shell
