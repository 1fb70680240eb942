#pragma once
// A service controller over fresh data and cache directories, with an
// archive server on loopback and a runtime to drive both from the test's
// thread; shared by the controller and the static service tests. Builds its
// archives with the archive tests' writer, so a program that includes it
// links libarchive.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>

#include "archive/archive_fixture.hpp"
#include "reconciler/controller/controller.hpp"
#include "runtime/runtime.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "support/temp_dir.hpp"
#include "utils/os/system.hpp"

namespace brindle::reconciler::test {

using testing::eventually;

// A binary service whose program is the archive's bin/server.
inline manifest::Service binary_service(std::string name, std::string source,
                                        std::optional<std::uint16_t> port = std::nullopt) {
  manifest::Service s;
  s.name = std::move(name);
  s.label = s.name;
  s.source = std::move(source);
  manifest::ServiceConfig::Binary b;
  b.binary = "bin/server";
  b.port = port;
  s.config.value = std::move(b);
  return s;
}

inline manifest::Service static_service(std::string name, std::string source, std::uint16_t port) {
  manifest::Service s;
  s.name = std::move(name);
  s.label = s.name;
  s.source = std::move(source);
  manifest::ServiceConfig::Static config;
  config.port = port;
  s.config.value = std::move(config);
  return s;
}

class ControllerFixture {
 public:
  explicit ControllerFixture(runtime::RuntimeOptions options = runtime::RuntimeOptions{2, 4}) : rt(options) {}

  // Creates the store and the controller. `system` stands in for the
  // kernel's tables and signaller where a test needs fakes.
  void open(utils::os::System system = utils::os::System::linux_system()) { open_under(tmp.path(), std::move(system)); }
  // The same with the data and cache directories below `base` (a file
  // system of the test's own).
  void open_under(const std::filesystem::path& base, utils::os::System system = utils::os::System::linux_system()) {
    auto created = run(InstanceStore::create(base / "data"));
    ASSERT_TRUE(created) << created.error().to_string();
    store = std::make_shared<InstanceStore>(std::move(created).value());
    controller.emplace(store, base / "data", base / "cache", std::move(system));
  }

  template <class T>
  T run(runtime::Task<T> task) {
    auto joined = rt.block_on(std::move(task));
    EXPECT_TRUE(joined) << joined.error().to_string();
    return std::move(joined).value();
  }

  // Repeats the start (or start_static alone, for a StaticInfo) while the
  // archive is on its way: a start never waits for the download itself.
  template <class T = ServiceInstance>
  Result<T> start_until_up(const manifest::Service& s) {
    Result<T> r = unexpected(BrindleError::service(s.name, "not started"));
    for (int i = 0; i < 400; ++i) {
      if constexpr (std::is_same_v<T, StaticInfo>) {
        r = run(controller->start_static(s));
      } else {
        r = run(controller->start(s));
      }
      if (r || (r.error().message() != "Download started in background" &&
                r.error().message() != "Download in progress")) {
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return r;
  }

  // Serves a tar.gz at `target` whose bin/server is `script`; its URL.
  std::string serve_script(std::string_view target, std::string script) {
    http.set(std::string(target),
             testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                  {testing::file("bin/server", script, 0644)})));
    return http.url(target);
  }

  bool has_marker(const std::string& name) const { return std::filesystem::exists(store->marker_path(name)); }

  // The directory outlives the runtime, so that no task still writes into it
  // once it is removed.
  testing::TempDir tmp;
  runtime::Runtime rt;
  testing::HttpTestServer http;
  std::shared_ptr<InstanceStore> store;
  std::optional<ServiceController> controller;
};

}  // namespace brindle::reconciler::test
