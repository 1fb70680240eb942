#pragma once
// The log collector of the developer-tools plug-in: the process's only sink
// of the log facade, so that no engine event reaches standard output or
// standard error. It stamps each event with its time and a sequence number
// (the facade's Event carries neither), keeps the newest records in a
// bounded ring and hands every record to its subscribers (the inspector's
// streams, the test hooks).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/log/log.hpp"

namespace brindle::desktop::shell {

struct LogRecord {
  std::uint64_t seq = 0;  // 1 for the first record of the process
  std::chrono::system_clock::time_point time;
  log::Level level = log::Level::Info;
  std::string target;
  std::string message;
  std::vector<log::Field> fields;
  // A span's entry or exit (message kSpanEnter or kSpanExit): the span's
  // name; empty for the facade's events.
  std::string span;
};

// The facade has no spans: the collector records a span's entry and exit
// as records of their own, carrying the span's name and fields.
inline constexpr std::string_view kSpanEnter = "enter";
inline constexpr std::string_view kSpanExit = "exit";
enum class SpanEdge { Enter, Exit };

class LogCollector final : public log::Sink, public std::enable_shared_from_this<LogCollector> {
 public:
  static constexpr std::size_t kDefaultCapacity = 4096;
  static constexpr log::Level kDefaultLevel = log::Level::Info;

  // Called with every admitted record, in sequence order, while the
  // collector holds its lock: it must neither block, log nor unsubscribe.
  using Subscriber = std::function<void(const LogRecord&)>;

  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::weak_ptr<LogCollector> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { reset(); }
    void reset();

   private:
    std::weak_ptr<LogCollector> owner_;
    std::uint64_t id_ = 0;
  };

  explicit LogCollector(std::size_t capacity = kDefaultCapacity, log::Level level = kDefaultLevel);

  void write(const log::Event& event) override;
  void write_span(log::Level level, std::string_view target, std::string_view span, SpanEdge edge,
                  const std::vector<log::Field>& fields);
  // Whether a record of this level passes the level filter.
  bool admits(log::Level level) const;

  // The level filter: records below it are neither kept nor handed on.
  log::Level level() const;
  // Also moves the collector's registration with the facade, when it has one.
  void set_level(log::Level level);

  // The records in the ring, oldest first.
  std::vector<LogRecord> backlog() const;
  enum class Backlog { Skip, Send };
  // With Backlog::Send the subscriber first gets the ring's records, with
  // no record lost or repeated between those and the new ones.
  Subscription subscribe(Subscriber subscriber, Backlog backlog = Backlog::Skip);

  std::uint64_t records_total() const;
  std::size_t subscriber_count() const;
  std::size_t capacity() const { return capacity_; }

  // Registers this collector as a sink of the facade at its level.
  void attach_to_facade();

 private:
  void unsubscribe(std::uint64_t id);
  void take(LogRecord record);  // under the lock

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  log::Level level_;
  bool attached_ = false;
  std::uint64_t next_seq_ = 1;
  std::deque<LogRecord> ring_;
  std::uint64_t next_subscriber_id_ = 1;
  std::vector<std::pair<std::uint64_t, Subscriber>> subscribers_;
};

// The process's one collector, made and registered with the facade on the
// first call; the desktop never calls log::enable_console.
std::shared_ptr<LogCollector> install_collector();
// The installed collector, or null before install_collector().
std::shared_ptr<LogCollector> installed_collector();

}  // namespace brindle::desktop::shell
