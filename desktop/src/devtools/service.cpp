/*
 * Serves the log stream, the configuration and the metrics over gRPC to callers that pass the peer
 * check. An interceptor judges a call when its initial metadata arrives and stores the verdict
 * under the call's context, and each RPC method asks for that verdict before anything else. For a
 * log stream, the collector's callback pushes records into a bounded queue while the RPC's own
 * thread sends the backlog and then drains the queue. Verdicts and open streams have a mutex each.
 * Stopping sets a flag and closes the queues, so that waiting streams end.
 */
#include "devtools/service.hpp"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "devtools/bounded_queue.hpp"
#include "devtools/devtools_server.hpp"
#include "devtools/process_metrics.hpp"

namespace brindle::desktop::devtools::detail {
namespace {

// How soon a stream that waits for records notices that its caller left:
// the synchronous API tells a method of a cancellation only when asked.
constexpr std::chrono::milliseconds kCancelPoll{100};

class PeerCheck final : public grpc::experimental::Interceptor {
 public:
  PeerCheck(PeerGate& gate, grpc::ServerContextBase* call) : gate_(gate), call_(call) {}
  // Verdicts are keyed by the context's address. Dropping this one with its call keeps a later
  // context at the same address from inheriting it, and keeps the map from growing.
  ~PeerCheck() override { gate_.forget(call_); }

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    // Before the method is called: the sync server runs the first batch's
    // interceptors, then the method.
    if (methods->QueryInterceptionHookPoint(grpc::experimental::InterceptionHookPoints::POST_RECV_INITIAL_METADATA)) {
      gate_.judge(call_, call_->peer());
    }
    // Needed at whichever hook point is reported, not just the one handled above; without it the
    // call would not go on.
    methods->Proceed();
  }

 private:
  PeerGate& gate_;
  grpc::ServerContextBase* const call_;
};

class PeerCheckFactory final : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit PeerCheckFactory(PeerGate& gate) : gate_(gate) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(grpc::experimental::ServerRpcInfo* info) override {
    // gRPC takes ownership of the returned interceptor and deletes it with the call.
    return new PeerCheck(gate_, info->server_context());
  }

 private:
  PeerGate& gate_;
};

struct StreamFilter {
  v1::Level min_level;
  std::string target_prefix;

  // The comparison relies on the schema numbering its levels in order of severity. The prefix is
  // plain text, not a path component: "net" admits both "net.http" and "network", and an empty
  // prefix admits every target.
  bool admits(const CollectedRecord& record) const {
    return level_of(record.level) >= min_level && std::string_view(record.target).starts_with(target_prefix);
  }
};

}  // namespace

// Shared between the RPC method, the subscription's callback and, for a moment, stop(), so the
// queue lives until the last of them lets go.
struct InspectorService::Stream {
  BoundedQueue<v1::LogRecord> queue{kStreamQueueCapacity};
};

v1::Level level_of(log::Level level) {
  switch (level) {
    case log::Level::Debug: return v1::DEBUG;
    case log::Level::Info: return v1::INFO;
    case log::Level::Warn: return v1::WARN;
    case log::Level::Error: return v1::ERROR;
  }
  return v1::ERROR;
}

v1::LogRecord record_of(const CollectedRecord& record) {
  v1::LogRecord out;
  out.set_seq(record.seq);
  out.set_time_unix_nanos(
      std::chrono::duration_cast<std::chrono::nanoseconds>(record.time.time_since_epoch()).count());
  out.set_level(level_of(record.level));
  out.set_target(record.target);
  out.set_message(record.message);
  auto& fields = *out.mutable_fields();
  // The fields become a map, so when a record repeats a name the last value is kept and the order
  // is lost.
  for (const auto& f : record.fields) fields[f.name] = f.value;
  out.set_span(record.span);
  return out;
}

void PeerGate::judge(const grpc::ServerContextBase* call, std::string_view peer) {
  // The lookup runs before the lock is taken, so a slow one does not hold up other calls. The
  // stored text is a view of one of the constants in peer_check.hpp, so it never dangles.
  auto verdict = peer_refusal(peer, inspector_, own_user_, owner_of_);
  std::lock_guard lock(mutex_);
  verdicts_[call] = verdict;
}

void PeerGate::forget(const grpc::ServerContextBase* call) {
  std::lock_guard lock(mutex_);
  verdicts_.erase(call);
}

std::optional<grpc::Status> PeerGate::refusal(const grpc::ServerContextBase* call) const {
  std::lock_guard lock(mutex_);
  auto found = verdicts_.find(call);
  // A missing verdict counts as a refusal, a stored refusal gives its own text, and an admitted
  // call, stored as an empty optional, gives "". An empty text therefore means admitted, and no
  // refusal may have one.
  std::string_view text = found == verdicts_.end() ? kCannotVerifyPeer : found->second.value_or("");
  if (text.empty()) return std::nullopt;
  return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, std::string(text));
}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> PeerGate::interceptor_factory() {
  return std::make_unique<PeerCheckFactory>(*this);
}

std::shared_ptr<InspectorService::Stream> InspectorService::open_stream() {
  auto stream = std::make_shared<Stream>();
  std::lock_guard lock(streams_mutex_);
  // Tested under the lock that stop() sets the flag under: a stream is either listed in time for
  // stop() to close it, or is not opened at all.
  if (stopped_) return nullptr;
  streams_.push_back(stream);
  return stream;
}

void InspectorService::close_stream(const std::shared_ptr<Stream>& stream) {
  std::lock_guard lock(streams_mutex_);
  std::erase(streams_, stream);
}

void InspectorService::stop() {
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard lock(streams_mutex_);
    stopped_ = true;
    // The copy lets the queues be closed without holding the lock, and keeps each stream alive
    // even if its method ends meanwhile.
    open = streams_;
  }
  for (const auto& stream : open) stream->queue.close();
}

grpc::Status InspectorService::StreamLogs(grpc::ServerContext* context, const v1::StreamLogsRequest* request,
                                          grpc::ServerWriter<v1::LogRecord>* writer) {
  if (auto refused = gate_.refusal(context)) return *refused;
  const auto requested = request->min_level();
  // A proto3 enum can arrive with a number the schema does not define, so 9 reaches this test and
  // is answered with "min_level 9 is out of range".
  if (!v1::Level_IsValid(requested)) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                        fmt::format(fmt::runtime(kMinLevelOutOfRange), static_cast<int>(requested)));
  }
  // Unset: the collector's level, whatever it is when a record comes. The
  // collector takes nothing below its level, so every record it hands over
  // passes; a level read at the subscription would hold the stream at the
  // level of that moment after the collector's moves.
  StreamFilter filter{requested, request->target_prefix()};

  auto stream = open_stream();
  if (!stream) return grpc::Status::OK;
  // Takes the stream off the list on every return path. It is declared before the subscription and
  // so destroyed after it: the callback has stopped before the stream is removed.
  struct Closing {
    InspectorService& service;
    const std::shared_ptr<Stream>& stream;
    ~Closing() { service.close_stream(stream); }
  } closing{*this, stream};

  // Subscribed before the backlog is read, so that no record falls between
  // the two; what both hold is sent once.
  auto subscription = logs_.subscribe([this, filter, queue = stream](const CollectedRecord& record) {
    // Runs on the thread that logged the record. Filtering comes first, so a record the caller did
    // not ask for is not converted, takes no room in the queue and is not counted as dropped.
    if (!filter.admits(record)) return;
    if (queue->queue.push(record_of(record))) dropped_total_.fetch_add(1, std::memory_order_relaxed);
  });

  std::uint64_t sent_through = 0;
  if (request->backlog()) {
    auto backlog = logs_.backlog();
    // The backlog is oldest first, so its last record has the highest number. With a backlog of 5
    // to 9 and a queue holding 8, 9 and 10, this becomes 9 and only 10 stays queued. Clearing the
    // duplicates now leaves room for new records while the backlog is being written.
    if (!backlog.empty()) sent_through = backlog.back().seq;
    stream->queue.discard_if([sent_through](const v1::LogRecord& r) { return r.seq() <= sent_through; });
    for (const auto& record : backlog) {
      if (!filter.admits(record)) continue;
      // Write() returns false once the call is broken; the status then has no reader, so the
      // stream simply ends.
      if (context->IsCancelled() || !writer->Write(record_of(record))) return grpc::Status::OK;
    }
  }

  std::uint64_t carried_drops = 0;
  while (!context->IsCancelled()) {
    auto taken = stream->queue.take(kCancelPoll);
    // Nothing taken may mean that the wait ran out or that the queue was closed; the flag tells
    // the two apart.
    if (!taken) {
      std::lock_guard lock(streams_mutex_);
      if (stopped_) break;
      continue;
    }
    // Drops reported with a skipped duplicate must not be lost. If a skipped record brings 3 and
    // the next one 2, that next record is sent with 5, and the count starts again at 0.
    carried_drops += taken->dropped_before;
    // One the backlog held, handed over again in the moment between the
    // subscription and the backlog's read.
    if (taken->item.seq() <= sent_through) continue;
    taken->item.set_dropped_before(std::exchange(carried_drops, 0));
    if (!writer->Write(taken->item)) break;
  }
  return grpc::Status::OK;
}

grpc::Status InspectorService::GetConfig(grpc::ServerContext* context, const v1::GetConfigRequest*,
                                         v1::AppConfig* reply) {
  if (auto refused = gate_.refusal(context)) return *refused;
  *reply = config_;
  reply->set_collector_level(level_of(logs_.level()));
  return grpc::Status::OK;
}

grpc::Status InspectorService::GetMetrics(grpc::ServerContext* context, const v1::GetMetricsRequest*,
                                          v1::Metrics* reply) {
  if (auto refused = gate_.refusal(context)) return *refused;
  // The figures below are read one after another, not at one instant, so a reply may pair a newer
  // counter with an older one.
  const auto process = read_process_metrics();
  reply->set_uptime_ms(process.uptime_ms);
  reply->set_rss_bytes(process.rss_bytes);
  reply->set_cpu_user_ms(process.cpu_user_ms);
  reply->set_cpu_system_ms(process.cpu_system_ms);
  reply->set_threads(process.threads);
  reply->set_open_fds(process.open_fds);

  auto application = metrics_.application_metrics();
  reply->set_runtime_workers(application.runtime_workers);
  reply->set_service_mode(application.service_mode);
  reply->set_command_calls_total(application.command_calls_total);
  reply->set_command_refusals_total(application.command_refusals_total);
  for (const auto& [kind, calls] : application.command_calls) (*reply->mutable_command_calls())[kind] = calls;

  reply->set_log_records_total(logs_.records_total());
  reply->set_log_dropped_total(dropped_total_.load(std::memory_order_relaxed));
  {
    std::lock_guard lock(streams_mutex_);
    // Counts the streams on the list, including those stop() has closed whose methods have not
    // returned yet.
    reply->set_log_subscribers(static_cast<std::uint32_t>(streams_.size()));
  }
  return grpc::Status::OK;
}

}  // namespace brindle::desktop::devtools::detail
