/*
 * Checks that a span surrounds each step of a coroutine without changing its answer, and that the
 * level filter silences a span entirely. The records are read back from the collector that
 * install_collector returns, so each test notes records_total first and looks only at what came
 * later. Each also sets the level it needs and puts the default back at the end, since the
 * collector is shared.
 */
#include "shell/span.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "shell/collector.hpp"
#include "support/eventually.hpp"

namespace brindle::desktop::shell {
namespace {

// The span's records and the body's own events, in the collector's order.
std::vector<std::string> trail_since(const LogCollector& collector, std::uint64_t after) {
  std::vector<std::string> out;
  for (const auto& record : collector.backlog()) {
    // Sequence numbers run along with records_total, so whatever is at or below the noted total
    // was there before the test.
    if (record.seq <= after) continue;
    // Span records become "run enter" or "run exit"; the body's own events carry no span and stay
    // as "step 1".
    out.push_back(record.span.empty() ? record.message : record.span + " " + record.message);
  }
  return out;
}

// Three steps: the start, and a wake-up after each of two waits.
runtime::Task<CommandAnswer> stepping_body() {
  log::emit(log::Level::Info, "t", "step 1");
  // Suspends the body, so that what follows runs as a new step, possibly on another worker.
  co_await runtime::sleep_for(std::chrono::milliseconds(5));
  log::emit(log::Level::Info, "t", "step 2");
  co_await runtime::run_blocking([] { return 0; });
  log::emit(log::Level::Info, "t", "step 3");
  co_return std::string("null");
}

TEST(Spans, EachStepOfTheBodyRunsInsideTheSpanAndTheAnswerPassesThrough) {
  auto collector = install_collector();
  collector->set_level(log::Level::Debug);
  runtime::Runtime rt(runtime::RuntimeOptions{2, 1});
  const auto before = collector->records_total();
  auto answer = rt.block_on(in_span(Span(log::Level::Debug, "app_lib", "run"), stepping_body()));
  ASSERT_TRUE(answer);
  ASSERT_TRUE(answer->has_value());
  EXPECT_EQ(answer->value(), "null");

  // The last exit follows the hand-over of the answer, on the worker that
  // ran the last step.
  ASSERT_TRUE(brindle::testing::eventually([&] {
    // Read afresh on each try, as the last exit may be recorded after block_on has returned.
    const auto trail = trail_since(*collector, before);
    return !trail.empty() && trail.back() == "run exit";
  }));
  // Outside the steps the span is left: between two steps an exit comes
  // before the next entry.
  const auto trail = trail_since(*collector, before);
  std::vector<std::string> steps;
  bool inside = false;
  // Enter and exit must alternate, and each other entry must fall between them. The number of
  // pairs is not checked, only that the three steps lie inside.
  for (const auto& entry : trail) {
    if (entry == "run enter") {
      EXPECT_FALSE(inside);
      inside = true;
    } else if (entry == "run exit") {
      EXPECT_TRUE(inside);
      inside = false;
    } else {
      EXPECT_TRUE(inside) << entry << " ran outside the span";
      steps.push_back(entry);
    }
  }
  EXPECT_FALSE(inside);
  EXPECT_EQ(steps, (std::vector<std::string>{"step 1", "step 2", "step 3"}));
  collector->set_level(LogCollector::kDefaultLevel);
}

TEST(Spans, NothingIsRecordedWhileTheFilterLeavesTheLevelOut) {
  auto collector = install_collector();
  collector->set_level(log::Level::Info);
  const auto before = collector->records_total();
  // mark has no body to wrap: it writes the enter and the exit record one after the other.
  Span(log::Level::Debug, "app_lib", "marked", {log::field("cmd", "x")}).mark();
  EXPECT_EQ(collector->records_total(), before);

  collector->set_level(log::Level::Debug);
  Span(log::Level::Debug, "app_lib", "marked", {log::field("cmd", "x")}).mark();
  const auto records = collector->backlog();
  // Guards the index below, since size() - 2 is unsigned and would wrap around.
  ASSERT_GE(records.size(), 2u);
  const auto& enter = records[records.size() - 2];
  const auto& exit = records.back();
  EXPECT_EQ(enter.message, kSpanEnter);
  EXPECT_EQ(exit.message, kSpanExit);
  for (const auto* record : {&enter, &exit}) {
    EXPECT_EQ(record->span, "marked");
    EXPECT_EQ(record->target, "app_lib");
    EXPECT_EQ(record->level, log::Level::Debug);
    ASSERT_EQ(record->fields.size(), 1u);
    EXPECT_EQ(record->fields[0].name, "cmd");
    EXPECT_EQ(record->fields[0].value, "x");
  }
  collector->set_level(LogCollector::kDefaultLevel);
}

}  // namespace
}  // namespace brindle::desktop::shell
