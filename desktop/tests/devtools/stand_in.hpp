/*
 * Keeps log records and command counters in memory for the inspector to read while a test drives
 * them from other threads. An emitted record gets a number, goes to the current consumers and then
 * into the bounded ring, from which a later backlog is copied. One mutex per class guards the
 * changing state, and readers receive copies, so nothing they hold changes under them.
 */
#pragma once
// Stand-ins for what the window shell gives the inspector: a collector with
// a ring buffer that hands records to its subscribers under its lock (as
// the shell's does), and the application's counters.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devtools/application_metrics.hpp"
#include "devtools/log_source.hpp"

namespace brindle::desktop::devtools::testing {

class StandInLogSource final : public LogSource {
 public:
  explicit StandInLogSource(std::size_t capacity = 64, log::Level level = log::Level::Info)
      : capacity_(capacity), level_(level) {}

  // Takes a record as the collector would; its sequence number.
  std::uint64_t emit(log::Level level, std::string target, std::string message, std::vector<log::Field> fields = {},
                     std::string span = {}) {
    std::lock_guard lock(mutex_);
    // A record below the level leaves no trace: it uses no sequence number, and 0 is free to mean
    // refused because numbering starts at 1.
    if (level < level_) return 0;
    CollectedRecord record{next_seq_++, std::chrono::system_clock::now(), level, std::move(target),
                           std::move(message), std::move(fields), std::move(span)};
    // Consumers run with the mutex held, so they see records in sequence order. They must be quick
    // and must not call back into this source or end a subscription, because the mutex is not
    // recursive. This comes before the move into the ring, which empties the record.
    for (const auto& [id, consumer] : consumers_) consumer(record);
    // With the default capacity of 64, the 65th record pushes out number 1.
    if (ring_.size() == capacity_) ring_.pop_front();
    ring_.push_back(std::move(record));
    return next_seq_ - 1;
  }

  std::size_t subscribers() const {
    std::lock_guard lock(mutex_);
    return consumers_.size();
  }

  log::Level level() const override { return level_; }

  // Taken under a separate lock from subscribe(): a record emitted between the two calls is missed
  // if the backlog is read first, and is seen twice if the subscription comes first, where its
  // sequence number identifies it.
  std::vector<CollectedRecord> backlog() const override {
    std::lock_guard lock(mutex_);
    return {ring_.begin(), ring_.end()};
  }

  std::unique_ptr<LogSubscription> subscribe(RecordConsumer consumer) override {
    std::lock_guard lock(mutex_);
    const auto id = next_id_++;
    consumers_.emplace(id, std::move(consumer));
    return std::make_unique<Subscription>(*this, id);
  }

  std::uint64_t records_total() const override {
    std::lock_guard lock(mutex_);
    // Counts the records accepted so far, including those the ring has since dropped.
    return next_seq_ - 1;
  }

 private:
  // Owns one entry in the consumer map. It refers back to the source, which therefore has to
  // outlive it.
  struct Subscription final : LogSubscription {
    Subscription(StandInLogSource& source, std::uint64_t id) : source(source), id(id) {}
    ~Subscription() override {
      // Waits for an emit in progress, so once the destructor returns the consumer is no longer
      // called and what it captured may go.
      std::lock_guard lock(source.mutex_);
      source.consumers_.erase(id);
    }
    StandInLogSource& source;
    std::uint64_t id;
  };

  const std::size_t capacity_;
  const log::Level level_;
  mutable std::mutex mutex_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t next_id_ = 1;
  std::deque<CollectedRecord> ring_;
  std::map<std::uint64_t, RecordConsumer> consumers_;
};

class StandInMetrics final : public MetricsSource {
 public:
  // A command that the page invoked.
  void command(const std::string& kind, bool refused = false) {
    std::lock_guard lock(mutex_);
    ++metrics_.command_calls_total;
    if (refused) ++metrics_.command_refusals_total;
    ++metrics_.command_calls[kind];
  }

  ApplicationMetrics application_metrics() const override {
    std::lock_guard lock(mutex_);
    return metrics_;
  }

 private:
  mutable std::mutex mutex_;
  // Starts with 4 workers, mode "embedded" and zero counts; the metrics test expects these values.
  ApplicationMetrics metrics_{4, "embedded", 0, 0, {}};
};

}  // namespace brindle::desktop::devtools::testing
