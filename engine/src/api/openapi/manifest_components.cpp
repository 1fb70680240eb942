// Component schemas of the manifest records.
#include "api/openapi/components.hpp"
#include "api/openapi/long_descriptions.hpp"
#include "api/openapi/schema.hpp"

namespace brindle::api::openapi {
namespace {

using namespace component;

// Combines the type-specific fields with the common ones through allOf, which tests one and the
// same JSON object against both parts. The fields therefore sit side by side: {"type": "static",
// "port": 8080, "label": "Web", "source": "./web"} meets the static alternative of ServiceConfig
// and the two names required here.
Schema service_schema() {
  Schema own = object(
      {
          {"description", described(nullable(string_type()), "Service description")},
          {"health_check", ref(kHealthCheckConfig, "Health check configuration")},
          {"label", described(string_type(), "Display label (from manifest or auto-generated)")},
          {"name", described(string_type(), "Service name (key from manifest)")},
          {"resources", ref(kResourceConfig, "Resource constraints")},
          {"restart", ref(kRestartConfig, "Restart policy")},
          {"shutdown_timeout", described(string_type(), "Graceful shutdown timeout (default: \"5s\")")},
          {"source", described(string_type(), "Source URL or path")},
          {"variants", described(nullable(string_map_of(ref(kServiceVariant))),
                                 "Platform variants (optional - None means resolved)")},
      },
      {"label", "source"});
  // The description goes to the combined schema, not to `own`, because it describes the service as
  // a whole. Each component referred to here and above has to be registered by add_service.
  return all_of(ref(kServiceConfig, "Type-specific configuration"), std::move(own),
                "Service ready for execution\n\nThis is the resolved form of a service after:\n"
                "- Platform-specific variant selection\n- Template variable substitution\n"
                "- Configuration merging\n\nUnlike ServiceWithVariants, this type has no variants - "
                "it's ready to run.");
}

// A tag property: a string whose one allowed value names the variant.
Property tag(std::string name, std::string value) { return {std::move(name), string_enum({std::move(value)})}; }

// The two alternatives are told apart by `type`, which both require with a different single value.
// oneOf accepts an object only if exactly one alternative matches; were `type` optional, {"port":
// 8080} would match both and be refused.
Schema service_config_schema() {
  // Only the tag is required, so {"type": "binary"} is already complete; `port` and `binary` may
  // be left out or be null.
  Schema binary =
      described(object(
                    {
                        {"args", described(array_of(string_type()), "Command-line arguments")},
                        {"binary", described(nullable(string_type()), "Binary path within source")},
                        {"env", described(string_map_of(string_type()), "Environment variables")},
                        {"port", described(nullable(int32_count()), "Port number (optional for binary services)")},
                        tag("type", "binary"),
                    },
                    {"type"}),
                "Binary executable service configuration");
  // A static site has to name its port, so unlike the binary form `port` is not nullable here and
  // is listed as required.
  Schema static_site = described(
      object(
          {
              {"index_file", described(string_type(), "Index file for static serving")},
              {"port", described(int32_count(), "Port number (required for static services)")},
              {"root_path", described(string_type(), "Root path for static file serving")},
              {"runtime_config", described(string_map_of(string_type()),
                                           "Runtime configuration for static services (served at /config.json)\n"
                                           "Supports environment variable substitution: ${VAR_NAME:-default_value}")},
              {"spa_mode", described(boolean_type(), "SPA mode for client-side routing")},
              tag("type", "static"),
          },
          {"port", "type"}),
      "Static file serving service configuration");
  return one_of({std::move(binary), std::move(static_site)},
                "Service type-specific configuration\n\nThis enum contains the configuration fields specific "
                "to each service type.\nIt ensures type safety by preventing invalid combinations of fields.");
}

// Uses the same allOf layout as service_schema, but the common part passes no required names:
// {"source": "./other"} satisfies that part, and whatever is left out falls back to the base
// service, as the description says.
Schema service_variant_schema() {
  Schema config;
  // An alternative list is filled in directly, with the description placed on the reference so
  // that it describes the overrides and not the null case.
  config.one_of = {null_type(), ref(kServiceConfig, "Type-specific configuration overrides")};
  Schema own = object({
      {"health_check", nullable_ref(kHealthCheckConfig, "Health check override")},
      {"resources", nullable_ref(kResourceConfig, "Resource constraints override")},
      {"restart", nullable_ref(kRestartConfig, "Restart policy override")},
      {"source", described(nullable(string_type()), "Source override")},
  });
  return all_of(std::move(config), std::move(own),
                "Platform-specific service variant\n\nVariants allow platform-specific overrides of service "
                "configuration.\nAll fields are optional - if not provided, the base service configuration is "
                "used.");
}

// Merges the timing settings with the fields of HealthCheckMethod into one flat object. Nothing is
// required in the timing part, so the required names come from the method alone: {"method": "tcp"}
// is a complete health check.
Schema health_check_config_schema() {
  Schema own = object({
      {"delay", described(string_type(),
                          "Initial delay before first health check (startup grace period)\n\nAllows services time "
                          "to initialize before being checked.\nUse \"0s\" for fast-start services, longer for "
                          "databases/heavy apps.\n\nExamples: \"0s\", \"15s\", \"30s\", \"60s\"")},
      {"interval", described(string_type(),
                             "Time between health checks (periodic check frequency)\n\nHow often to check service "
                             "health after the first check.\nBalance between fast failure detection and resource "
                             "usage.\n\nExamples: \"5s\", \"10s\", \"30s\", \"1m\"")},
      {"retries", described(int32_count(), "Number of retries before marking unhealthy (0 = unlimited)")},
      {"timeout", described(string_type(),
                            "Maximum time to wait for health check response\n\nIf check doesn't complete within "
                            "timeout, it's considered failed.\n\nExamples: \"3s\", \"5s\", \"10s\"")},
  });
  // The long text describes the whole and the short ones describe single properties. Both list
  // example durations, so an edit to one set usually concerns the other.
  return all_of(ref(kHealthCheckMethod, "Health check method and method-specific configuration"), std::move(own),
                std::string(kHealthCheckConfigDescription));
}

// Each of the four alternatives requires `method` with its own single value, so one object can
// match at most one of them. What else is required differs: http needs `endpoint`, exec needs
// `command`, logpattern needs `pattern`, and tcp needs nothing more because its port may come from
// the service.
Schema health_check_method_schema() {
  Schema http = described(
      object(
          {
              {"endpoint", described(string_type(), "HTTP endpoint path (e.g., \"/health\", \"/\")")},
              {"expected_status", described(nullable(array_of(int32_count())),
                                            "Expected HTTP status codes (defaults to [200] if not specified)")},
              tag("method", "http"),
          },
          {"endpoint", "method"}),
      "HTTP health check");
  Schema tcp = described(
      object(
          {
              tag("method", "tcp"),
              {"port", described(nullable(int32_count()), "Port to check (defaults to service port if available)")},
          },
          {"method"}),
      "TCP port connectivity check");
  // Assembled by hand with no minimum, so a negative exit code also fits. Two entries in `types`
  // are written as a list, which lets null stand beside an integer.
  Schema exit_code;
  exit_code.types = {"integer", "null"};
  exit_code.format = "int32";
  Schema exec =
      described(object(
                    {
                        {"command", described(array_of(string_type()), "Command and arguments to execute")},
                        {"expected_exit_code", described(std::move(exit_code), "Expected exit code (defaults to 0)")},
                        tag("method", "exec"),
                    },
                    {"command", "method"}),
                "Execute command for health check");
  Schema log_pattern =
      described(object(
                    {
                        {"indicates_health",
                         described(boolean_type(), "Whether pattern indicates health (true) or failure (false)")},
                        tag("method", "logpattern"),
                        {"pattern", described(string_type(), "Regex pattern to search for in logs")},
                    },
                    {"pattern", "method"}),
                "Log pattern monitoring");
  return one_of({std::move(http), std::move(tcp), std::move(exec), std::move(log_pattern)},
                "Health check method with method-specific configuration");
}

// No property is required, so an empty object is valid. The short descriptions repeat the backoff
// formula and the `15s` and `5m` values found in the long text, and the two have to stay in
// agreement.
Schema restart_config_schema() {
  Schema s = object({
      {"attempts", described(int32_count(),
                             "Number of restart attempts before giving up (only used when mode=limited)\n\n"
                             "**Examples:**\n- Database: `10` (critical, try many times)\n- Web service: `3` "
                             "(fail fast if broken)\n- Background job: `5` (moderate retry)")},
      {"delay", described(string_type(),
                          "Initial restart delay (base for exponential backoff)\n\nTime to wait before the first "
                          "restart. Also serves as the base\nfor exponential backoff calculation: `delay * "
                          "2^attempt_number`\n\n**Examples:**\n- Fast recovery: `\"5s\"` (transient failures)\n"
                          "- Standard: `\"15s\"` (default, balanced)\n- Slow startup: `\"30s\"` (complex "
                          "initialization)\n- Rate-limited: `\"60s\"` (respect API limits)")},
      {"max_delay", described(string_type(),
                              "Maximum restart delay (caps exponential backoff growth)\n\nPrevents exponential "
                              "backoff from growing infinitely large.\nOnce reached, all subsequent delays use this "
                              "value.\n\n**Examples:**\n- Quick recovery: `\"1m\"` (fast retry cycle)\n- Standard: "
                              "`\"5m\"` (default, balanced)\n- Patient: `\"10m\"` (slow initialization)\n- Very "
                              "patient: `\"30m\"` (rate-limited APIs)")},
      {"mode", ref(kRestartMode,
                   "Restart mode (never, limited, always)\n\n**Values:**\n- `never` = No restarts\n- `limited` = "
                   "Restart up to `attempts` times\n- `always` = Infinite restarts")},
  });
  return described(std::move(s), std::string(kRestartConfigDescription));
}

// All three limits are optional and accept null. Memory and disk are strings because they carry a
// unit, as in "512MB", while the CPU share is a bare number.
Schema resource_config_schema() {
  // A fractional type is needed, since half a core is written as 0.5.
  Schema cpu;
  cpu.types = {"number", "null"};
  cpu.format = "float";
  return described(object({
                       {"cpu", described(std::move(cpu), "CPU limit (e.g., 0.5 for 50% of one core)")},
                       {"disk", described(nullable(string_type()), "Disk usage limit (e.g., \"1GB\")")},
                       {"memory", described(nullable(string_type()), "Memory limit (e.g., \"512MB\")")},
                   }),
                   "Resource constraints (future-ready)");
}

// Both strategy properties refer to the same MergeStrategy component, each with its own
// description, so a value added to that enumeration becomes available to arguments and environment
// alike.
Schema service_override_schema() {
  return described(object({
                       {"args", described(array_of(string_type()), "Command-line arguments to append or replace")},
                       {"args_merge_strategy", ref(kMergeStrategy, "Arguments merge strategy (append or replace)")},
                       {"env", described(string_map_of(string_type()), "Environment variables to merge or replace")},
                       {"env_merge_strategy", ref(kMergeStrategy, "Environment merge strategy (merge or replace)")},
                   }),
                   "Service override configuration");
}

// Describes a map from service name to override. In {"web": {"env": {"MODE": "test"}}} the key
// "web" matches no declared property, since none is declared, and its value is therefore checked
// against ServiceOverride.
Schema service_overrides_schema() {
  Schema s = described(object({}), "Service-specific runtime overrides (device-specific overrides)");
  // The nested schema is held by pointer because Schema cannot contain itself by value. Being
  // const and shared, it is not duplicated when the outer schema is copied.
  s.additional_properties =
      std::make_shared<const Schema>(ref(kServiceOverride, "Per-service configuration overrides"));
  return s;
}

}  // namespace

// Only `version` and `services` must be present; `applied_at` and `source` may be missing or null.
// Services are keyed by name, so {"version": "1", "services": {}} is a valid manifest that runs
// nothing.
Schema manifest_schema() {
  return described(
      object(
          {
              {"applied_at", described(nullable(date_time()), "Timestamp when this manifest was applied")},
              {"services", described(string_map_of(ref(kService)), "Services for current platform")},
              {"source",
               described(nullable(string_type()), "Source URL or file path where this manifest was loaded from")},
              {"version", described(string_type(), "Original manifest version")},
          },
          {"version", "services"}),
      "Manifest after platform filtering and config merging\n\nThis is the resolved form of a manifest after:\n"
      "- Platform-specific services have been selected\n- Templates have been processed\n"
      "- Configuration has been merged\n\nUnlike ManifestWithVariants, this contains only services for the "
      "current platform.");
}

// Like the add functions below, it registers what its schema refers to and then the schema itself,
// so one call brings in the whole tree: Service, its variant and config, the health check and its
// method, the restart policy and its mode, and the resources.
void add_manifest(SchemaSet& set) {
  add_service(set);
  // Passes the builder function, not a built schema, which leaves it to put_component to decide
  // when to build.
  put_component(set, kManifest, manifest_schema);
}

// Reaches the resource, health check, restart and config components twice each, once directly and
// once through add_service_variant. A name is paired with the same builder on both paths, so they
// cannot disagree about a schema.
void add_service(SchemaSet& set) {
  add_resource_config(set);
  add_health_check_config(set);
  add_restart_config(set);
  add_service_variant(set);
  add_service_config(set);
  put_component(set, kService, service_schema);
}

// The config schema contains no references, so nothing has to be registered before it.
void add_service_config(SchemaSet& set) { put_component(set, kServiceConfig, service_config_schema); }

// Must not call add_service: that function calls this one before it registers anything, so the two
// would recurse without end. For the same reason a variant that referred to Service would need a
// different way of registering it.
void add_service_variant(SchemaSet& set) {
  add_resource_config(set);
  add_health_check_config(set);
  add_restart_config(set);
  add_service_config(set);
  put_component(set, kServiceVariant, service_variant_schema);
}

// The method component comes along because the config's allOf refers to it; a caller that needs
// the config does not have to know that.
void add_health_check_config(SchemaSet& set) {
  add_health_check_method(set);
  put_component(set, kHealthCheckConfig, health_check_config_schema);
}

void add_health_check_method(SchemaSet& set) { put_component(set, kHealthCheckMethod, health_check_method_schema); }

// `mode` is a reference in restart_config_schema, which makes RestartMode a separate component to
// register.
void add_restart_config(SchemaSet& set) {
  add_restart_mode(set);
  put_component(set, kRestartConfig, restart_config_schema);
}

void add_restart_mode(SchemaSet& set) {
  // These three values are also the ones explained in kRestartConfigDescription and in the
  // description of the `mode` property; a new mode has to be added in all three places.
  put_component(set, kRestartMode, [] {
    return described(string_enum({"never", "limited", "always"}),
                     "Restart mode determines when and how services should be restarted");
  });
}

void add_resource_config(SchemaSet& set) { put_component(set, kResourceConfig, resource_config_schema); }

// Called by add_service_override, whose schema refers to this enumeration twice; one registration
// serves both uses.
void add_merge_strategy(SchemaSet& set) {
  put_component(set, kMergeStrategy, [] {
    return described(string_enum({"merge", "replace"}), "Merge strategy for environment variables and arguments");
  });
}

// Registers one override entry and the strategy it refers to. The map that holds such entries is
// registered separately by add_service_overrides, so a caller that needs both components calls
// both functions.
void add_service_override(SchemaSet& set) {
  add_merge_strategy(set);
  put_component(set, kServiceOverride, service_override_schema);
}

// Refers to ServiceOverride without registering it: the document's own list
// of components brings that one in.
void add_service_overrides(SchemaSet& set) { put_component(set, kServiceOverrides, service_overrides_schema); }

}  // namespace brindle::api::openapi
