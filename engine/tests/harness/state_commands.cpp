// The reconciler's state from outside:
//   store save|load|list|delete --data D ...   the instance store on a data directory
//   policy --mode M --attempts N --count C [--next-eligible T]
//   reconciler-config --data D --cache C [--interval I] [--forced-timeout T] [--max-parallel N]
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine_setup.hpp"
#include "harness.hpp"
#include "reconciler/state/config.hpp"
#include "reconciler/state/policy.hpp"
#include "reconciler/state/store.hpp"
#include "runtime/runtime.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/text/time.hpp"

namespace brindle::harness {
namespace state_commands {
namespace {

void add_store_commands(CLI::App& app) {
  auto& group = command_group(app, "store", "the instance store below a data directory");
  struct Args {
    std::string data_dir;
    std::string file;
    std::string name;
    bool fresh = false;
  };
  auto args = std::make_shared<Args>();

  auto* save = group.add_subcommand("save", "save the marker read from FILE; print the caller's and the file's updated_at");
  save->add_option("--data", args->data_dir)->required();
  save->add_option("FILE", args->file)->required();
  save->callback([args] {
    auto marker = reconciler::marker_from_json(read_file_or_fail(args->file));
    if (!marker) fail(marker.error().to_string());
    auto store = open_store(args->data_dir);
    if (auto saved = run_task(store.save(*marker)); !saved) fail(saved.error().to_string());
    auto stored = run_task(store.load(marker->service_name));
    if (!stored) fail(stored.error().to_string());
    utils::JsonWriter w;
    w.begin_object();
    w.field("caller_updated_at", utils::format_rfc3339(marker->updated_at));
    if (*stored) {
      w.field("saved_updated_at", utils::format_rfc3339((*stored)->updated_at));
    } else {
      w.key("saved_updated_at").null();
    }
    w.end_object();
    succeed(w.text());
  });

  auto* load = group.add_subcommand("load", "load one service's marker; null when there is none");
  load->add_option("--data", args->data_dir)->required();
  load->add_option("NAME", args->name)->required();
  load->callback([args] {
    auto store = open_store(args->data_dir);
    auto marker = run_task(store.load(args->name));
    if (!marker) fail(marker.error().to_string());
    if (!*marker) succeed("null");
    utils::JsonWriter w;
    write_json(w, **marker);
    if (w.failed()) fail(*w.error());
    succeed(w.text());
  });

  auto* list = group.add_subcommand("list", "list every marker (sorted by name)");
  list->add_option("--data", args->data_dir)->required();
  list->add_flag("--fresh", args->fresh, "bypass the cache");
  list->callback([args] {
    auto store = open_store(args->data_dir);
    auto markers = run_task(args->fresh ? store.load_all_fresh() : store.load_all());
    if (!markers) fail(markers.error().to_string());
    std::vector<std::string> names;
    for (const auto& [name, marker] : **markers) names.push_back(name);
    std::sort(names.begin(), names.end());
    utils::JsonWriter w;
    w.begin_object();
    for (const auto& name : names) write_json(w.key(name), (*markers)->at(name));
    w.end_object();
    if (w.failed()) fail(*w.error());
    succeed(w.text());
  });

  auto* remove = group.add_subcommand("delete", "delete one service's marker");
  remove->add_option("--data", args->data_dir)->required();
  remove->add_option("NAME", args->name)->required();
  remove->callback([args] {
    auto store = open_store(args->data_dir);
    if (auto removed = run_task(store.remove(args->name)); !removed) fail(removed.error().to_string());
    succeed("null");
  });
}

void add_policy_command(CLI::App& app) {
  struct Args {
    std::string mode = "limited";
    std::uint32_t attempts = 3;
    std::uint32_t count = 0;
    std::string next_eligible;
  };
  auto args = std::make_shared<Args>();
  auto* policy = app.add_subcommand("policy", "ask the restart policy; print true or false");
  policy->add_option("--mode", args->mode)->check(CLI::IsMember({"never", "limited", "always"}));
  policy->add_option("--attempts", args->attempts);
  policy->add_option("--count", args->count);
  policy->add_option("--next-eligible", args->next_eligible, "RFC 3339 date-time");
  policy->callback([args] {
    manifest::RestartConfig config;
    config.mode = args->mode == "never"    ? manifest::RestartMode::Never
                  : args->mode == "always" ? manifest::RestartMode::Always
                                           : manifest::RestartMode::Limited;
    config.attempts = args->attempts;
    reconciler::RestartInfo restart;
    restart.count = args->count;
    if (!args->next_eligible.empty()) {
      auto t = utils::parse_rfc3339(args->next_eligible);
      if (!t) fail(t.error());
      restart.next_eligible = *t;
    }
    succeed(reconciler::PolicyEnforcer{}.should_restart(config, restart) ? "true" : "false");
  });
}

void add_config_command(CLI::App& app) {
  auto config = std::make_shared<reconciler::ReconcilerConfig>(
      reconciler::ReconcilerConfig{"5s", {}, {}, 3, "30s"});
  auto dirs = std::make_shared<std::pair<std::string, std::string>>();
  auto* cmd = app.add_subcommand("reconciler-config", "validate a reconciler configuration; print its debug form");
  cmd->add_option("--data", dirs->first)->required();
  cmd->add_option("--cache", dirs->second)->required();
  cmd->add_option("--interval", config->reconcile_interval);
  cmd->add_option("--forced-timeout", config->forced_shutdown_timeout);
  cmd->add_option("--max-parallel", config->max_parallel_downloads);
  cmd->callback([config, dirs] {
    config->data_dir = dirs->first;
    config->cache_dir = dirs->second;
    if (auto valid = run_task(config->validate()); !valid) fail(valid.error().to_string());
    succeed(json_string(reconciler::debug_string(*config)));
  });
}

const bool registered = add_commands([](CLI::App& app) {
  add_store_commands(app);
  add_policy_command(app);
  add_config_command(app);
});

}  // namespace
}  // namespace state_commands
}  // namespace brindle::harness
