/*
 * Builds engines from settings and blocks the test's thread until each of their tasks has
 * finished. build() and running() both go through run(), which drives the task on the fixture's
 * runtime. Nothing here starts an engine, so tests get a stopped one whose manifest can be set and
 * read back.
 */
#pragma once
// An Orchestrator over a scratch data and cache directory, with a runtime
// to drive it from the test's thread.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "orchestrator/orchestrator.hpp"
#include "reconciler/reconciler.hpp"
#include "runtime/runtime.hpp"
#include "support/block_on.hpp"
#include "support/temp_dir.hpp"

namespace brindle::orchestrator {

class OrchestratorTest : public ::testing::Test {
 protected:
  // Two engines built from it within one test share their directories. Tests that need separate
  // ones replace data_dir.
  OrchestratorConfig config() const {
    OrchestratorConfig c;
    c.data_dir = dir_ / "data";
    c.cache_dir = dir_ / "cache";
    c.reconcile_interval = "1s";
    return c;
  }

  // The error text is reported before value() is reached, as EXPECT does not end the function.
  std::unique_ptr<Orchestrator> build(OrchestratorConfig c) {
    auto built = run(Orchestrator::with_config(std::move(c)));
    EXPECT_TRUE(built) << (built ? "" : built.error().to_string());
    return std::make_unique<Orchestrator>(std::move(built).value());
  }
  std::unique_ptr<Orchestrator> build() { return build(config()); }

  template <class T>
  T run(runtime::Task<T> task) {
    return testing::block_on(rt_, std::move(task));
  }

  // What the reconciler currently runs.
  std::optional<manifest::Manifest> running(const Orchestrator& o) { return run(o.reconciler()->get_manifest()); }

  static manifest::Manifest parse(std::string_view text) {
    auto m = manifest::Manifest::from_string(text);
    EXPECT_TRUE(m) << (m ? "" : m.error().to_string());
    return std::move(m).value();
  }

  // Declared before the runtime and so destroyed after it: the directory still exists while the
  // runtime shuts down.
  testing::TempDir dir_;
  runtime::Runtime rt_{runtime::RuntimeOptions{2, 2}};
};

}  // namespace brindle::orchestrator
