/*
 * Takes a request through the middleware layers and then to one handler. run_chain keeps the
 * shared state alive while run_layers steps inwards, one layer per call of next, until dispatch
 * picks a target. Dispatch tries routes first, then nested services, then the fallback; once a
 * route's pattern matches the path, the later choices are out, even if the method does not fit.
 */
#include "utils/http_server/router.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "error/utf8.hpp"

namespace brindle::utils::http_server {

namespace {

constexpr std::string_view kInvalidUtf8InParam = "Invalid URL: Invalid UTF-8 in `{}`";

// Returns at least one segment, even for "/" or an empty path, so dispatch can read an empty
// vector as "not split yet". Blank segments are kept: "/a//b/" gives "a", "", "b", "". The views
// point into path.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  for (;;) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A lone ":" has no name and counts as a literal.
bool is_param(std::string_view segment) { return segment.size() > 1 && segment.front() == ':'; }

// Whether a pattern matches; literal segments compare as sent.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& segments) {
  if (pattern.size() != segments.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (is_param(pattern[i])) {
      if (segments[i].empty()) return false;
    } else if (pattern[i] != segments[i]) {
      return false;
    }
  }
  return true;
}

// The more specific of two matching patterns: a literal wins at the first
// segment where they differ.
bool more_specific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool pa = is_param(a[i]);
    const bool pb = is_param(b[i]);
    if (pa != pb) return !pa;
  }
  // Patterns with parameters in the same positions tie, and dispatch then keeps the one registered
  // first.
  return false;
}

}  // namespace

Router& Router::route(std::string method, std::string path, Handler handler) {
  Route r{std::move(method), std::move(path), {}, false, std::move(handler)};
  for (auto segment : split_segments(r.path)) {
    r.has_params = r.has_params || is_param(segment);
    // Copied into strings, because r is moved into the vector and views into r.path might not
    // survive that.
    r.segments.emplace_back(segment);
  }
  state_->routes.push_back(std::move(r));
  return *this;
}

Router& Router::nest(std::string prefix, Handler service) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return fallback(std::move(service));
  if (prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  auto& nests = state_->nests;
  nests.push_back({std::move(prefix), std::move(service)});
  // Longest first lets dispatch stop at the first match: "/app/admin" is tried before "/app". The
  // sort is stable, so equal prefixes stay in registration order.
  std::stable_sort(nests.begin(), nests.end(),
                   [](const Nest& a, const Nest& b) { return a.prefix.size() > b.prefix.size(); });
  return *this;
}

Router& Router::fallback(Handler handler) {
  state_->fallback = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware middleware) {
  state_->layers.push_back(std::move(middleware));
  return *this;
}

runtime::Task<Response> Router::handle(Request request) const { return run_chain(state_, std::move(request)); }

Handler Router::handler() const {
  // The lambda shares ownership of the state, so the handler may outlive the Router.
  return [state = std::shared_ptr<const State>(state_)](Request&& request) { return run_chain(state, std::move(request)); };
}

runtime::Task<Response> Router::run_chain(std::shared_ptr<const State> state, Request request) {
  // Awaited here and not just returned: this frame owns state, and the layers inside hold only a
  // raw pointer to it.
  co_return co_await run_layers(state.get(), 0, std::move(request));
}

// Not a coroutine itself: each layer's own coroutine is the step.
runtime::Task<Response> Router::run_layers(const State* state, std::size_t depth, Request&& request) {
  // Past the last layer the request reaches the routes. With three layers, depth 0 picks index 2,
  // the one added last, and depth 2 picks index 0.
  if (depth == state->layers.size()) return dispatch(state, std::move(request));
  // Outermost first: the last layer added runs at depth 0.
  const Middleware& middleware = state->layers[state->layers.size() - 1 - depth];
  // Holds a raw state pointer, so a layer may call next only while the chain is still running, not
  // store it for later.
  Handler next = [state, depth](Request&& inner) { return run_layers(state, depth + 1, std::move(inner)); };
  return middleware(std::move(request), std::move(next));
}

runtime::Task<Response> Router::dispatch(const State* state, Request request) {
  // The most specific pattern that matches the path decides; its routes
  // share the path's methods.
  const Route* best = nullptr;
  std::vector<std::string_view> segments;
  for (const auto& route : state->routes) {
    if (!route.has_params) {
      if (route.path != request.path) continue;
      best = &route;
      break;  // an exact path is as specific as it gets
    }
    // Split once, and only when a pattern with parameters comes up. The views point into
    // request.path, so the request must not be moved or its path changed while they are in use.
    if (segments.empty()) segments = split_segments(request.path);
    if (!matches(route.segments, segments)) continue;
    if (!best || more_specific(route.segments, best->segments)) best = &route;
  }
  if (best) {
    const Route* chosen = nullptr;
    std::vector<std::string_view> allowed;
    for (const auto& route : state->routes) {
      // Patterns count as the same path only when spelled alike, parameter names included: "/a/:x"
      // and "/a/:y" do not share methods.
      if (route.segments != best->segments) continue;
      const bool fits = route.method == request.method || (route.method == "GET" && request.method == "HEAD");
      // The first fitting route wins, so a separate HEAD route takes effect only if it is
      // registered before the GET route of the same path.
      if (fits && !chosen) chosen = &route;
      allowed.push_back(route.method);
      if (route.method == "GET") allowed.push_back("HEAD");
    }
    if (!chosen) {
      Response r = Response::empty(405);
      r.headers.set("allow", fmt::format("{}", fmt::join(allowed, ",")));
      co_return r;
    }
    if (chosen->has_params) {
      if (segments.empty()) segments = split_segments(request.path);
      // The pattern matched, so both lists have the same length and i fits either.
      for (std::size_t i = 0; i < chosen->segments.size(); ++i) {
        if (!is_param(chosen->segments[i])) continue;
        const std::string name = chosen->segments[i].substr(1);
        // Decoded only after splitting, so an escaped slash stays inside its segment:
        // "/files/a%2Fb" gives ":name" the value "a/b".
        std::string value = percent_decode(segments[i]);
        if (!is_valid_utf8(value)) {
          co_return Response::text(400, fmt::format(fmt::runtime(kInvalidUtf8InParam), name),
                                   "text/plain; charset=utf-8");
        }
        request.params.emplace_back(name, std::move(value));
      }
    }
    co_return co_await chosen->handler(std::move(request));
  }
  for (const auto& nest : state->nests) {
    const std::string_view path = request.path;
    if (!path.starts_with(nest.prefix)) continue;
    const std::string_view rest = path.substr(nest.prefix.size());
    // The prefix must end at a segment boundary: "/app" takes "/app" and "/app/x" but not
    // "/apple".
    if (!rest.empty() && rest.front() != '/') continue;
    // Builds a new string before assigning, since rest views the path being replaced. The target
    // keeps the full path as sent.
    request.path = rest.empty() ? std::string("/") : std::string(rest);
    co_return co_await nest.service(std::move(request));
  }
  if (state->fallback) co_return co_await state->fallback(std::move(request));
  co_return Response::empty(404);
}

}  // namespace brindle::utils::http_server
