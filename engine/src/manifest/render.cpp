#include "manifest/render.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "utils/template/template.hpp"
#include "utils/text/text.hpp"

namespace brindle::manifest {
namespace {

std::string path_text(const std::filesystem::path& p) { return utils::utf8_lossy(p.native()); }

// `base`/services/`name`, the name appended as written: with the path
// operator an absolute name would replace the base instead.
std::string service_dir(const std::filesystem::path& base, std::string_view name) {
  std::string dir = (base / "services").native();
  dir.push_back('/');
  dir.append(name);
  return utils::utf8_lossy(dir);
}

utils::Value text(std::string s) {
  utils::Value v;
  v.kind = utils::ValueKind::String;
  v.text = std::move(s);
  return v;
}

utils::Value number(std::uint64_t n) {
  utils::Value v;
  v.kind = utils::ValueKind::Unsigned;
  v.unsigned_value = n;
  return v;
}

}  // namespace

utils::Value service_context(const Service& service, const ManifestVars& vars) {
  const HostVars& host = vars.host;
  const OrchestratorVars& orch = vars.orchestrator;
  std::pair<std::string_view, utils::Value> entries[] = {
      {"HostPlatform", text(host.platform)},
      {"HostArch", text(host.arch)},
      {"HostLanIp", text(host.lan_ip)},
      {"HostHomeDir", text(host.home_dir)},
      {"HostTransientSecret", text(host.transient_secret)},
      {"OrchestratorVersion", text(orch.version)},
      {"OrchestratorDataDir", text(path_text(orch.data_dir))},
      {"OrchestratorCacheDir", text(path_text(orch.cache_dir))},
      {"ManifestVersion", text(vars.manifest_version)},
      {"ServiceName", text(service.name)},
      {"ServicePort", number(service.config.port().value_or(0))},
      {"ServiceDataDir", text(service_dir(orch.data_dir, service.name))},
      {"ServiceCacheDir", text(service_dir(orch.cache_dir, service.name))},
  };
  std::sort(std::begin(entries), std::end(entries), [](const auto& a, const auto& b) { return a.first < b.first; });
  utils::Value context;
  context.kind = utils::ValueKind::Object;
  context.members.reserve(std::size(entries));
  for (auto& [key, value] : entries) context.members.push_back(utils::Member{text(std::string(key)), std::move(value)});
  return context;
}

Result<std::string> Service::render_template(const utils::templating::Renderer& renderer, std::string_view text,
                                             const utils::Value& context, std::string_view field) {
  auto rendered = renderer.render(text, context);
  if (!rendered) {
    return unexpected(
        BrindleError::template_error(fmt::format("Failed to render {}: {}", field, rendered.error().to_string())));
  }
  return std::move(rendered).value();
}

Result<void> Service::render_with(const ManifestVars& vars) {
  const utils::Value context = service_context(*this, vars);
  const utils::templating::Renderer renderer;
  BRINDLE_TRY(rendered_source, render_template(renderer, source, context, "source"));
  source = std::move(rendered_source);
  // Values only: keys, names, ports and the other settings stay as written.
  if (auto* site = config.static_site()) {
    for (auto& [key, value] : site->runtime_config) {
      BRINDLE_TRY(rendered, render_template(renderer, value, context, "runtime_config." + key));
      value = std::move(rendered);
    }
  } else if (auto* binary = config.binary()) {
    for (auto& [key, value] : binary->env) {
      BRINDLE_TRY(rendered, render_template(renderer, value, context, "env." + key));
      value = std::move(rendered);
    }
    for (std::size_t i = 0; i < binary->args.size(); ++i) {
      BRINDLE_TRY(rendered, render_template(renderer, binary->args[i], context, fmt::format("args[{}]", i)));
      binary->args[i] = std::move(rendered);
    }
  }
  return {};
}

Result<std::reference_wrapper<Manifest>> Manifest::render_with(HostVars host, OrchestratorVars orchestrator) {
  const ManifestVars vars{std::move(host), std::move(orchestrator), version};
  for (auto& [key, service] : services) {
    if (auto r = service.render_with(vars); !r) return unexpected(std::move(r).error());
  }
  return std::ref(*this);
}

}  // namespace brindle::manifest
