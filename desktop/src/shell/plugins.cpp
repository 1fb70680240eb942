#include "shell/plugins.hpp"

#include <glib-unix.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "shell/exit.hpp"
#include "shell/single_instance.hpp"

namespace brindle::desktop::shell {
namespace {

// How long a second start waits for a primary that holds the lock but may
// not listen yet (it was started a moment before).
constexpr std::chrono::milliseconds kReachPrimaryLimit{1500};

struct PeerWatch {
  PrimaryInstance primary;
  AppHandle app;
  SecondInstanceCallback callback;
};

gboolean on_peer(gint, GIOCondition, gpointer data) {
  auto* watch = static_cast<PeerWatch*>(data);
  while (auto same_user = watch->primary.accept_peer()) {
    // Another user's program is never let in (the directory is 0700, but
    // root could still connect).
    if (*same_user && watch->callback) watch->callback(watch->app, {}, {});
  }
  return G_SOURCE_CONTINUE;
}

// The guard cannot be kept (an unsafe directory, no lock): the start ends.
[[noreturn]] void fail_guard(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  exit_process(1);
}

}  // namespace

Plugin single_instance_plugin(SecondInstanceCallback callback) {
  auto primary = std::make_shared<std::optional<PrimaryInstance>>();
  Plugin plugin;
  plugin.name = "single-instance";
  plugin.before_display = [primary](const ShellContext& context) -> ShellResult<void> {
    const auto dir = instance_directory(context.identifier);
    if (auto avoided = avoided_instance_directory(context.identifier)) {
      const auto line = fmt::format(kAvoidedInstanceDirectory, avoided->string(), dir.string());
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    if (auto prepared = prepare_instance_directory(dir); !prepared) fail_guard(prepared.error());
    auto acquired = acquire_instance(dir);
    if (!acquired) fail_guard(acquired.error());
    if (acquired->has_value()) {
      *primary = std::move(*acquired);
      return {};
    }
    // The running instance shows its window; this start has nothing to do.
    (void)notify_primary(dir, kReachPrimaryLimit);
    exit_process(0);
  };
  plugin.setup = [primary, callback = std::move(callback)](const AppHandle& app) -> ShellResult<void> {
    if (!primary->has_value()) return {};
    auto* watch = new PeerWatch{std::move(**primary), app, callback};
    primary->reset();
    // Lives as long as the process: the lock is held until it ends.
    g_unix_fd_add(watch->primary.listener_fd(), G_IO_IN, on_peer, watch);
    return {};
  };
  return plugin;
}

}  // namespace brindle::desktop::shell
