/*
 * Sets up a private world for each discovery test and takes the async plumbing out of it. SetUp
 * opens the store before the test body runs, and the fakes are shared with the system that
 * fake_discovery builds, so a test scripts them before a call and reads their counters after it.
 * The discovery getters build a new InstanceDiscovery on every call, so a test about what one
 * remembers between passes has to hold on to a single object.
 */
#pragma once
// A data and a cache directory, an instance store on the data directory, and
// discovery over either the fake system tables or the kernel's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "reconciler/discovery/discovery.hpp"
#include "reconciler/state/store.hpp"
#include "state/markers.hpp"
#include "support/block_on.hpp"
#include "support/log_capture.hpp"
#include "support/os_fakes.hpp"
#include "support/temp_dir.hpp"

namespace brindle::reconciler::test {

class DiscoveryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = run(InstanceStore::create(data.path()));
    ASSERT_TRUE(created) << created.error().to_string();
    store = std::make_shared<InstanceStore>(std::move(created).value());
    // Every fake process started when the test markers say it did.
    processes->everyone_started_at = binary_marker().process->started_at;
  }

  utils::os::System fake_system() const {
    // The engine's own PID is 7 here, which is why tests expect a marker naming PID 7 to be
    // refused.
    return utils::os::System{sockets, processes, signaller, zombies, utils::os::EngineIdentity{7, 7}};
  }
  InstanceDiscovery fake_discovery() const { return InstanceDiscovery(store, cache.path(), fake_system()); }
  InstanceDiscovery real_discovery() const {
    return InstanceDiscovery(store, cache.path(), utils::os::System::linux_system());
  }

  void save(const InstanceMarker& marker) {
    auto saved = run(store->save(marker));
    ASSERT_TRUE(saved) << saved.error().to_string();
  }
  std::filesystem::path service_dir(const std::string& name) const { return data / "services" / name; }
  std::vector<std::string> discovery_log() const { return logs.messages(kDiscoveryTarget); }

  template <class T>
  T run(runtime::Task<T> task) {
    return testing::block_on(rt, std::move(task));
  }

  testing::TempDir data;
  testing::TempDir cache;
  testing::LogCapture logs;
  runtime::Runtime rt{runtime::RuntimeOptions{2, 2}};
  // Null until SetUp has run. It is declared after the directories and the runtime, so the fixture
  // lets go of it before they are destroyed.
  std::shared_ptr<InstanceStore> store;
  std::shared_ptr<testing::FakeSocketTable> sockets = std::make_shared<testing::FakeSocketTable>();
  std::shared_ptr<testing::FakeProcessTable> processes = std::make_shared<testing::FakeProcessTable>();
  std::shared_ptr<testing::FakeSignaller> signaller = std::make_shared<testing::FakeSignaller>();
  std::shared_ptr<testing::FakeZombieCheck> zombies = std::make_shared<testing::FakeZombieCheck>();
};

}  // namespace brindle::reconciler::test
