#pragma once
// Tests that run real children and real sockets get a network and PID
// namespace of their own: ports cannot clash with the machine's, PIDs and
// the socket table hold only what the test made, and orphans are reaped by
// a small init. Needs root (CI runs as root); elsewhere such tests skip.
//
//   TEST(Stop, KillsTheGroup) {
//     BRINDLE_RUN_IN_NAMESPACES();
//     ...  // runs inside the namespaces only
//   }

namespace brindle::testing {

enum class NamespaceRun {
  Inside,       // this process is the run inside: go on with the test
  Done,         // the test ran inside a child process, its result reported
  Unavailable,  // not root, or unshare(1) is missing
};

// Outside: runs this one test again, as a new process of this program,
// under `unshare -n -p -f --mount-proc` with the reaping init as PID 1,
// reports the inner run's output and a failure when it failed.
NamespaceRun run_in_namespaces();

// True inside such a run.
bool inside_namespaces();

}  // namespace brindle::testing

#define BRINDLE_RUN_IN_NAMESPACES()                                        \
  do {                                                                     \
    switch (::brindle::testing::run_in_namespaces()) {                     \
      case ::brindle::testing::NamespaceRun::Inside:                       \
        break;                                                             \
      case ::brindle::testing::NamespaceRun::Done:                         \
        return;                                                            \
      case ::brindle::testing::NamespaceRun::Unavailable:                  \
        GTEST_SKIP() << "needs root and unshare(1) for its own namespaces"; \
    }                                                                      \
  } while (0)
