/*
 * Holds the long Markdown texts that builders copy into description fields: one for
 * livez_operation, the other two for the health check and restart schemas. They are views of
 * string literals, which last for the whole run, so no copy has to be kept alive for them. The
 * header must stay included: a const at namespace scope has internal linkage by default, and the
 * earlier extern declaration is what lets other translation units link to these definitions. The
 * texts repeat names and values that the schema builders also use, so the two have to change
 * together.
 */
#include "api/openapi/long_descriptions.hpp"

namespace brindle::api::openapi {

// Adjacent literals are joined with nothing between them, so each line needs its own \n, and the
// lone "\n" entries make the blank lines that separate Markdown paragraphs. The last line has
// none, so the text ends without a trailing newline. The two statuses listed at the end are the
// same two that livez_operation declares as responses, and a status added there needs a line here.
const std::string_view kLivezDescription =
    "Indicates whether the application is alive and running.\n"
    "It checks:\n"
    "- The reconciliation task exists and has not finished\n"
    "- Its heartbeat is recent: the loop runs and is neither hung nor deadlocked\n"
    "\n"
    "This detects a process that is alive while reconciliation is deadlocked or hung.\n"
    "A container failing this endpoint should be restarted.\n"
    "\n"
    "Returns:\n"
    "- 200 OK: Application is alive and reconciliation loop is healthy\n"
    "- 503 Service Unavailable: Application is not alive or its reconciliation loop is hung";

// In a raw string every character counts: indentation and line breaks reach the reader as written,
// quotes need no escape, and the first closing parenthesis directly followed by a double quote
// ends the literal. The text starts right after the opening parenthesis to avoid a leading blank
// line. The four method names must match the tag values in health_check_method_schema. The
// `retries` setting of the last example is explained by its own property in
// health_check_config_schema. In the database example the first check comes after 60s, later ones
// 30s apart, each failing after 5s without an answer.
const std::string_view kHealthCheckConfigDescription = R"(Health check configuration with explicit method selection

## Purpose

Health checks watch running services so that a failure is noticed early,
before users run into it. A check only reports a status (healthy, unhealthy
or unknown); it never restarts anything itself. What happens to an unhealthy
service is decided by its restart policy.

The method chooses how a service is probed:
- `http`: a GET of `endpoint` on the service's port; the answer's status
  must be one of `expected_status` (200 unless set)
- `tcp`: a connection to `port` (the service's port unless set)
- `exec`: a command whose exit code must equal `expected_exit_code`
- `logpattern`: a regular expression searched in the service's recent output

## Timing

Three settings control when checks run. All of them are durations with a
unit suffix.

### `delay`

The grace period before the first check, so that a service has time to
initialize after it starts. Fast services need none; databases and large
applications need more.

Examples: `"0s"`, `"15s"`, `"30s"`, `"60s"`

### `interval`

The time between later checks. Short intervals find failures sooner, long
ones cost less.

Examples: `"5s"`, `"10s"`, `"30s"`, `"1m"`

### `timeout`

The longest wait for one check. A check that does not finish in time counts
as failed.

Examples: `"3s"`, `"5s"`, `"10s"`

## Examples

A static web application, checked over HTTP at once:

```yaml
health_check:
  method: http
  endpoint: /
  delay: 0s
  interval: 10s
  timeout: 3s
```

A slow database, checked over TCP after a long delay:

```yaml
health_check:
  method: tcp
  port: 5432
  delay: 60s
  interval: 30s
  timeout: 5s
```

A service with dependencies, checked at `/health` after a short delay:

```yaml
health_check:
  method: http
  endpoint: /health
  expected_status: [200, 204]
  delay: 15s
  interval: 10s
  timeout: 5s
  retries: 3
```)";

// The delay lists are worked out by hand from the formula, so changing a `delay`, `max_delay` or
// `attempts` value means recomputing them. The exponent counts from 0 while the table counts
// attempts from 1: with 5s, attempt 1 waits 5 * 2^0 = 5s and attempt 6 waits 5 * 2^5 = 160s, or
// 2m40s. Attempt 7 would wait 320s, which exceeds the 5m cap and becomes 300s. In the rate-limited
// example the fifth and last wait is 60 * 2^4 = 960s, or 16m, so its 30m cap is not reached.
const std::string_view kRestartConfigDescription =
    R"(Restart policy configuration with exponential backoff for crash loop protection

## Purpose

A service that fails is restarted automatically, with a delay that grows
after each failed attempt. A service that crashes right after it starts
therefore does not restart in a tight loop that burns CPU, floods its logs
and hammers the services it depends on.

The restart policy works independently of health checks: health checks only
report a status, and this policy decides whether and when to restart. The
engine asks this policy before it restarts a service that its last health
check found unhealthy, and the policy answers from the mode, the attempts
made so far and the time since the last restart.

## Settings

### `mode`

- `never`: the service is never restarted; a failure leaves it stopped.
- `limited`: the service is restarted up to `attempts` times, then left
  stopped.
- `always`: the service is restarted however often it fails.

Examples: `never` for one-off jobs, `limited` for most services, `always`
for a service that must be up whatever happens.

A service that is stopped on purpose (through the API) is never restarted,
whatever its mode.

### `attempts`

The number of restarts before giving up. Used only with mode `limited`;
`never` ignores it and `always` has no limit.

Examples: `3` (fail fast), `5` (moderate), `10` (critical, try many times)

### `delay`

The wait before the first restart, and the base of the backoff. Each later
attempt waits twice as long as the one before:

`actual_delay = delay * 2^attempt_number`, capped at `max_delay`.

Examples: `"5s"` (transient failures), `"15s"` (balanced), `"30s"` (slow
initialization), `"60s"` (rate-limited APIs)

### `max_delay`

The cap on the delay, so that the backoff does not grow without bound. Once
reached, every later attempt waits this long.

Examples: `"1m"` (quick retry cycle), `"5m"` (balanced), `"10m"` (slow
initialization), `"30m"` (rate-limited APIs)

## Crash loop protection

Without backoff, a service that crashes at start restarts at once, again
and again:

```text
00:00:00 start -> crash -> restart
00:00:01 start -> crash -> restart
00:00:02 start -> crash -> restart
... hundreds of restarts a minute
```

Every restart downloads nothing new and fixes nothing, but it fills the
logs, keeps the port busy and can lock out the service's own clients.

With backoff (`delay: 5s`, `max_delay: 5m`), the waits grow until the cap:

```text
attempt 1: wait 5s
attempt 2: wait 10s
attempt 3: wait 20s
attempt 4: wait 40s
attempt 5: wait 1m20s
attempt 6: wait 2m40s
attempt 7 and later: wait 5m
```

The service gets the same chances to recover, while the machine and the
services around it stay usable.

## Examples

A critical database, tried many times:

```yaml
restart:
  mode: limited
  attempts: 10
  delay: 10s
  max_delay: 10m
```

Delays: 10s, 20s, 40s, 1m20s, 2m40s, 5m20s, then 10m.

A web service that fails fast when it is broken:

```yaml
restart:
  mode: limited
  attempts: 3
  delay: 5s
  max_delay: 1m
```

Delays: 5s, 10s, 20s, then the service stays stopped.

A client of a rate-limited API:

```yaml
restart:
  mode: limited
  attempts: 5
  delay: 60s
  max_delay: 30m
```

Delays: 1m, 2m, 4m, 8m, 16m.

Infinite restarts:

```yaml
restart:
  mode: always
  delay: 15s
  max_delay: 5m
```

Delays: 15s, 30s, 1m, 2m, 4m, then 5m for ever. Use this only for a service
whose failures are known to be transient: a service that can never start
will be restarted every `max_delay` for as long as the engine runs.

No restarts:

```yaml
restart:
  mode: never
```

No delays: the first failure leaves the service stopped. Use this for:
- one-off jobs and migrations that must not run twice
- services under debugging, whose failure should stay visible
- services that another supervisor already restarts

## Common patterns

- Transient failures (network blips, a briefly busy port): `delay` 5s to
  15s, `attempts` 3 to 5, `max_delay` 1m to 5m.
- Start-up dependencies (a service that needs a database that starts
  slowly): `delay` 10s to 30s, `attempts` 5 to 10, `max_delay` 5m to 10m.
- Rate-limited services (an outside API that refuses rapid reconnects):
  `delay` 30s to 60s, `attempts` 5 or more, `max_delay` 10m to 30m.

When in doubt, start with mode `limited`, `attempts` 5, `delay` 15s and
`max_delay` 5m, then adjust from what the service's logs show: raise the
delay when failures cluster right after a start, raise the attempts when
the service usually recovers on its own, and lower both when a failure
usually means a broken release that no restart will mend.)";

}  // namespace brindle::api::openapi
