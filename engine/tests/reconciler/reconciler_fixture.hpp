#pragma once
// Archives of shell-script services on a loopback server, manifests that
// point at them, and a look at the processes of a PID namespace. The
// scripts say "ready" once and then stay silent: a child that writes after
// its engine is gone dies of SIGPIPE.
#include <dirent.h>

#include <cstdio>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "archive/archive_fixture.hpp"
#include <gtest/gtest.h>

#include "controller/controller_fixture.hpp"
#include "manifest/manifest.hpp"
#include "reconciler/reconciler.hpp"
#include "support/block_on.hpp"
#include "support/eventually.hpp"
#include "support/http_test_server.hpp"
#include "utils/os/platform.hpp"
#include "support/temp_dir.hpp"

namespace brindle::reconciler::test {

inline constexpr std::string_view kSleeperScript = "#!/bin/sh\necho ready\nexec sleep 1000\n";

struct DeclaredService {
  std::string name;
  std::string source;
  std::map<std::string, std::string> env = {};
  // The health check's JSON; a check that always passes by default.
  std::string health_check = R"({"method":"exec","command":["true"],"interval":"30s"})";
  std::string restart = R"({"mode":"limited","attempts":3})";
};

inline std::string manifest_json(const std::vector<DeclaredService>& services, std::string_view version = "1") {
  std::string out = fmt::format(R"({{"version":"{}","services":{{)", version);
  for (std::size_t i = 0; i < services.size(); ++i) {
    const auto& s = services[i];
    std::string env;
    for (const auto& [k, v] : s.env) env += fmt::format(R"({}"{}":"{}")", env.empty() ? "" : ",", k, v);
    out += fmt::format(
        R"({}"{}":{{"label":"{}","source":"{}","type":"binary","binary":"bin/server","env":{{{}}},"health_check":{},"restart":{}}})",
        i ? "," : "", s.name, s.name, s.source, env, s.health_check, s.restart);
  }
  return out + "}}";
}

// Serves the sleeper archive at "/<name>.tar.gz"; its URL.
inline std::string serve_sleeper(testing::HttpTestServer& http, const std::string& name) {
  const std::string target = "/" + name + ".tar.gz";
  http.set(target, testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                        {testing::file("bin/server",
                                                                                       std::string(kSleeperScript))})));
  return http.url(target);
}

// Serves an archive whose bin/server is `script` at "/<name>.tar.gz"; its URL.
inline std::string serve_script(testing::HttpTestServer& http, const std::string& name, std::string script) {
  const std::string target = "/" + name + ".tar.gz";
  http.set(target, testing::HttpReply::text(200, testing::build_archive(testing::Container::TarGz,
                                                                        {testing::file("bin/server", std::move(script))})));
  return http.url(target);
}

// One process of this PID namespace, from /proc.
struct NamespaceProcess {
  int pid = 0;
  int ppid = 0;
  int pgrp = 0;
  char state = '?';
  std::string cmdline;  // arguments joined by blanks
};

inline std::vector<NamespaceProcess> namespace_processes() {
  std::vector<NamespaceProcess> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (auto* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto dir = std::filesystem::path("/proc") / name;
    const std::string stat = testing::read_file(dir / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    NamespaceProcess p;
    p.pid = std::stoi(name);
    char state = '?';
    if (std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &p.ppid, &p.pgrp) != 3) continue;
    p.state = state;
    p.cmdline = testing::read_file(dir / "cmdline");
    for (auto& c : p.cmdline) {
      if (c == '\0') c = ' ';
    }
    out.push_back(std::move(p));
  }
  ::closedir(proc);
  return out;
}

// PIDs of this PID namespace's sleeper services, whoever started them:
// the script before its exec, or the sleep it became.
inline std::vector<int> sleeper_pids() {
  std::vector<int> pids;
  DIR* proc = ::opendir("/proc");
  if (!proc) return pids;
  while (auto* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = testing::read_file(std::filesystem::path("/proc") / name / "cmdline");
    if (cmdline == std::string("sleep\0" "1000\0", 11) || cmdline.find("/extracted/bin/server") != std::string::npos) {
      pids.push_back(std::stoi(name));
    }
  }
  ::closedir(proc);
  return pids;
}

// The one running child once it is there, read once: a second reading
// could meet it in the middle of its exec. Empty when none came in time.
inline std::vector<int> the_one_sleeper() {
  std::vector<int> pids;
  const bool found = testing::eventually(
      [&] {
        pids = sleeper_pids();
        return pids.size() == 1;
      },
      std::chrono::seconds(20));
  return found ? pids : std::vector<int>{};
}

inline std::vector<std::string> marker_names(const std::filesystem::path& data_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(data_dir / "services", ec)) {
    if (std::filesystem::exists(entry.path() / "instance.json")) names.push_back(entry.path().filename().string());
  }
  return names;
}

// A reconciler over temporary data and cache directories, with a loopback
// server for its archives.
class ReconcilerTest : public ::testing::Test {
 protected:
  ReconcilerTest() : rt(runtime::RuntimeOptions{2, 4}) {}

  void open(std::string interval = "1s") {
    ReconcilerConfig config{std::move(interval), tmp / "data", tmp / "cache", 3, "30s"};
    auto built = testing::block_on(rt, Reconciler::with_config(std::move(config)));
    ASSERT_TRUE(built) << built.error().to_string();
    reconciler.emplace(std::move(built).value());
  }

  void set_manifest(const std::vector<DeclaredService>& services) {
    auto m = manifest::Manifest::from_string(manifest_json(services));
    ASSERT_TRUE(m) << m.error().to_string();
    ASSERT_TRUE(m->resolve(utils::Platform::detect()));
    testing::block_on(rt, reconciler->set_manifest(std::move(m).value()));
  }

  // Repeats the manual start while the archive is on its way.
  Result<void> start_until_up(const std::string& name) {
    Result<void> r;
    for (int i = 0; i < 400; ++i) {
      r = testing::block_on(rt, reconciler->start_service(name));
      if (r || r.error().message().find("Download") == std::string::npos) return r;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return r;
  }

  testing::TempDir tmp;
  runtime::Runtime rt;
  testing::HttpTestServer http;
  std::optional<Reconciler> reconciler;
};

}  // namespace brindle::reconciler::test
