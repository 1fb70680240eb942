/*
 * Turns log events and span edges into numbered records, hands them to subscribers and keeps the
 * newest. write and write_span filter and number under one mutex, then take delivers the record
 * before storing it. That mutex also guards the ring and the subscriber list, so records are
 * delivered in sequence order. Calls into the facade are made after it is released. A second mutex
 * guards the process-wide instance.
 */
#include "shell/collector.hpp"

#include <algorithm>
#include <utility>

namespace brindle::desktop::shell {

LogCollector::Subscription::Subscription(Subscription&& other) noexcept
    : owner_(std::move(other.owner_)), id_(std::exchange(other.id_, 0)) {}

LogCollector::Subscription& LogCollector::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Ends the subscription held so far; overwriting its id would leave its callback in the list
    // with nothing left to remove it.
    reset();
    owner_ = std::move(other.owner_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void LogCollector::Subscription::reset() {
  // Ids start at 1, so 0 marks an empty, moved-from or already reset subscription, and a second
  // reset does nothing.
  if (id_ == 0) return;
  if (auto owner = owner_.lock()) owner->unsubscribe(id_);
  id_ = 0;
  owner_.reset();
}

LogCollector::LogCollector(std::size_t capacity, log::Level level)
    : capacity_(std::max<std::size_t>(capacity, 1)), level_(level) {}

void LogCollector::write(const log::Event& event) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  // The facade filters by the registered level already; a record may still
  // arrive from a dispatch that took its snapshot before a level change.
  if (event.level < level_) return;
  // Numbered only after the filter, so a dropped event leaves no gap in the sequence.
  take(LogRecord{next_seq_++, now, event.level, event.target, event.message, event.fields, {}});
}

void LogCollector::write_span(log::Level level, std::string_view target, std::string_view span, SpanEdge edge,
                              const std::vector<log::Field>& fields) {
  auto now = std::chrono::system_clock::now();
  std::lock_guard lock(mutex_);
  if (level < level_) return;
  const auto message = edge == SpanEdge::Enter ? kSpanEnter : kSpanExit;
  take(LogRecord{next_seq_++, now, level, std::string(target), std::string(message), fields, std::string(span)});
}

void LogCollector::take(LogRecord record) {
  for (const auto& [id, subscriber] : subscribers_) subscriber(record);
  // The capacity is at least 1, so a full ring has a front to drop; with 4096, record 4097 pushes
  // out record 1.
  if (ring_.size() == capacity_) ring_.pop_front();
  ring_.push_back(std::move(record));
}

bool LogCollector::admits(log::Level level) const {
  std::lock_guard lock(mutex_);
  return level >= level_;
}

log::Level LogCollector::level() const {
  std::lock_guard lock(mutex_);
  return level_;
}

void LogCollector::set_level(log::Level level) {
  bool attached = false;
  {
    std::lock_guard lock(mutex_);
    level_ = level;
    attached = attached_;
  }
  if (attached) log::set_sink_level(shared_from_this(), level);
}

std::vector<LogRecord> LogCollector::backlog() const {
  std::lock_guard lock(mutex_);
  return {ring_.begin(), ring_.end()};
}

LogCollector::Subscription LogCollector::subscribe(Subscriber subscriber, Backlog backlog) {
  // Replay and registration happen under one hold of the lock, so no record can fall between them.
  // The caller must keep the returned Subscription: its destructor unsubscribes.
  std::lock_guard lock(mutex_);
  if (backlog == Backlog::Send) {
    for (const auto& record : ring_) subscriber(record);
  }
  auto id = next_subscriber_id_++;
  subscribers_.emplace_back(id, std::move(subscriber));
  return Subscription(weak_from_this(), id);
}

void LogCollector::unsubscribe(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscribers_, [id](const auto& entry) { return entry.first == id; });
}

std::uint64_t LogCollector::records_total() const {
  std::lock_guard lock(mutex_);
  // After three records next_seq_ is 4, which gives 3; records already dropped from the ring still
  // count.
  return next_seq_ - 1;
}

std::size_t LogCollector::subscriber_count() const {
  std::lock_guard lock(mutex_);
  return subscribers_.size();
}

// Needs a collector owned by a shared_ptr, or shared_from_this throws. attached_ is tested and set
// under one lock, so repeated or concurrent calls register a single sink.
void LogCollector::attach_to_facade() {
  log::Level level;
  {
    std::lock_guard lock(mutex_);
    if (attached_) return;
    attached_ = true;
    level = level_;
  }
  log::add_sink(shared_from_this(), level);
}

namespace {

std::mutex installed_mutex;
std::shared_ptr<LogCollector> installed;

}  // namespace

std::shared_ptr<LogCollector> install_collector() {
  std::lock_guard lock(installed_mutex);
  if (!installed) {
    installed = std::make_shared<LogCollector>();
    installed->attach_to_facade();
  }
  return installed;
}

std::shared_ptr<LogCollector> installed_collector() {
  std::lock_guard lock(installed_mutex);
  return installed;
}

}  // namespace brindle::desktop::shell
