#pragma once
// The inspector's gRPC service and the gate in front of it. Internal to
// this folder: the only place beside devtools_server.cpp that sees gRPC.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <grpcpp/support/server_interceptor.h>

#include "devtools.grpc.pb.h"
#include "devtools/application_metrics.hpp"
#include "devtools/log_source.hpp"
#include "devtools/peer_check.hpp"

namespace brindle::desktop::devtools::detail {

namespace v1 = ::brindle::devtools::v1;

// "min_level 9 is out of range"
inline constexpr std::string_view kMinLevelOutOfRange = "min_level {} is out of range";

v1::Level level_of(log::Level level);
v1::LogRecord record_of(const CollectedRecord& record);

// gRPC's server interceptors cannot end a call themselves, so the gate
// keeps each call's verdict, made by its interceptor before any method
// body runs, and every method asks for it first.
class PeerGate {
 public:
  PeerGate(utils::os::TcpEndpoint inspector, uid_t own_user, SocketOwnerLookup owner_of)
      : inspector_(inspector), own_user_(own_user), owner_of_(std::move(owner_of)) {}

  void judge(const grpc::ServerContextBase* call, std::string_view peer);
  void forget(const grpc::ServerContextBase* call);
  // PERMISSION_DENIED for a refused call and for one never judged.
  std::optional<grpc::Status> refusal(const grpc::ServerContextBase* call) const;

  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface> interceptor_factory();

 private:
  const utils::os::TcpEndpoint inspector_;
  const uid_t own_user_;
  const SocketOwnerLookup owner_of_;
  mutable std::mutex mutex_;
  std::unordered_map<const grpc::ServerContextBase*, std::optional<std::string_view>> verdicts_;
};

class InspectorService final : public v1::Inspector::Service {
 public:
  // `config`: all but the collector's level, which is read at each call.
  InspectorService(LogSource& logs, MetricsSource& metrics, v1::AppConfig config, const PeerGate& gate)
      : logs_(logs), metrics_(metrics), config_(std::move(config)), gate_(gate) {}

  grpc::Status StreamLogs(grpc::ServerContext* context, const v1::StreamLogsRequest* request,
                          grpc::ServerWriter<v1::LogRecord>* writer) override;
  grpc::Status GetConfig(grpc::ServerContext* context, const v1::GetConfigRequest* request,
                         v1::AppConfig* reply) override;
  grpc::Status GetMetrics(grpc::ServerContext* context, const v1::GetMetricsRequest* request,
                          v1::Metrics* reply) override;

  // Ends every open stream, and each one opened later at once.
  void stop();

 private:
  struct Stream;
  std::shared_ptr<Stream> open_stream();
  void close_stream(const std::shared_ptr<Stream>& stream);

  LogSource& logs_;
  MetricsSource& metrics_;
  const v1::AppConfig config_;
  const PeerGate& gate_;
  std::atomic<std::uint64_t> dropped_total_{0};
  std::mutex streams_mutex_;
  bool stopped_ = false;
  std::vector<std::shared_ptr<Stream>> streams_;
};

}  // namespace brindle::desktop::devtools::detail
