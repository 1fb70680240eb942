#include "manifest/overrides.hpp"

#include <tuple>

#include "manifest/manifest.hpp"
#include "utils/formats/decode.hpp"
#include "utils/formats/json_writer.hpp"
#include "utils/log/log.hpp"
#include "utils/formats/parse.hpp"

namespace brindle::manifest {
namespace {
inline constexpr std::string_view kMergeStrategyNames[] = {"merge", "replace"};
constexpr std::string_view kServiceTarget = "brindle::manifest::service";
}  // namespace
}  // namespace brindle::manifest

namespace brindle::utils {

template <>
struct Decode<manifest::MergeStrategy> {
  static DecodeResult read(const Value& v, manifest::MergeStrategy& out, Decoder& d) {
    auto idx = read_unit_variant(v, manifest::kMergeStrategyNames, "MergeStrategy", d);
    if (!idx) return error::unexpected(std::move(idx).error());
    out = static_cast<manifest::MergeStrategy>(*idx);
    return {};
  }
};

template <>
struct Record<manifest::ServiceOverride> {
  using T = manifest::ServiceOverride;
  static constexpr std::string_view name = "ServiceOverride";
  static constexpr auto fields =
      std::tuple{defaulted("env", &T::env), defaulted("env_merge_strategy", &T::env_merge_strategy),
                 defaulted("args", &T::args), defaulted("args_merge_strategy", &T::args_merge_strategy)};
};

// The document is a record holding one map, written as the map itself.
template <>
struct Decode<manifest::ServiceOverrides> {
  static DecodeResult read(const Value& v, manifest::ServiceOverrides& out, Decoder& d) {
    if (v.kind != ValueKind::Object) return error::unexpected(d.invalid_type(v, "struct ServiceOverrides"));
    return decode(v, out.overrides, d);
  }
};

}  // namespace brindle::utils

namespace brindle::manifest {

std::string_view merge_strategy_text(MergeStrategy strategy) {
  return kMergeStrategyNames[static_cast<std::size_t>(strategy)];
}

StringMap ServiceOverride::apply_env(StringMap base) const {
  if (env_merge_strategy == MergeStrategy::Replace) return env;
  for (const auto& [key, value] : env) base.insert_or_assign(key, value);
  return base;
}

std::vector<std::string> ServiceOverride::apply_args(std::vector<std::string> base) const {
  if (args_merge_strategy == MergeStrategy::Replace) return args;
  base.insert(base.end(), args.begin(), args.end());
  return base;
}

error::Expected<ServiceOverrides, utils::ReadError> ServiceOverrides::from_json(std::string_view text) {
  return utils::from_json<ServiceOverrides>(text);
}

void write_json(utils::JsonWriter& w, const ServiceOverride& o) {
  w.begin_object();
  w.key("env").begin_object();
  for (const auto& [k, v] : o.env) w.field(k, v);
  w.end_object();
  w.field("env_merge_strategy", merge_strategy_text(o.env_merge_strategy));
  w.key("args").begin_array();
  for (const auto& a : o.args) w.string(a);
  w.end_array();
  w.field("args_merge_strategy", merge_strategy_text(o.args_merge_strategy));
  w.end_object();
}

void write_json(utils::JsonWriter& w, const ServiceOverrides& o) {
  w.begin_object();
  for (const auto& [name, service_override] : o.overrides) write_json(w.key(name), service_override);
  w.end_object();
}

std::string ServiceOverrides::to_json() const {
  utils::JsonWriter w;
  write_json(w, *this);
  return w.take();
}

Result<void> Service::override_with(const ServiceOverride& service_override) {
  auto* b = config.binary();
  if (!b) {
    log::warn(kServiceTarget, "Service overrides do not apply to Static services (service: {})", name);
    return {};
  }
  b->env = service_override.apply_env(std::move(b->env));
  b->args = service_override.apply_args(std::move(b->args));
  return {};
}

Result<std::reference_wrapper<Manifest>> Manifest::override_with(const ServiceOverrides& overrides) {
  for (const auto& [name, service_override] : overrides.overrides) {
    // Names without a service are skipped silently: overrides outlive manifests.
    auto it = services.find(name);
    if (it == services.end()) continue;
    if (auto r = it->second.override_with(service_override); !r) return unexpected(std::move(r).error());
  }
  return std::ref(*this);
}

}  // namespace brindle::manifest
