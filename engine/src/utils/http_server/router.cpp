#include "utils/http_server/router.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace brindle::utils::http_server {

Router& Router::route(std::string method, std::string path, Handler handler) {
  state_->routes.push_back({std::move(method), std::move(path), std::move(handler)});
  return *this;
}

Router& Router::nest(std::string prefix, Handler service) {
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty()) return fallback(std::move(service));
  if (prefix.front() != '/') prefix.insert(prefix.begin(), '/');
  auto& nests = state_->nests;
  nests.push_back({std::move(prefix), std::move(service)});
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

runtime::Task<Response> Router::handle(Request request) const {
  return run_layers(state_, 0, std::move(request));
}

Handler Router::handler() const {
  return [state = std::shared_ptr<const State>(state_)](Request request) {
    return run_layers(state, 0, std::move(request));
  };
}

runtime::Task<Response> Router::run_layers(std::shared_ptr<const State> state, std::size_t depth, Request request) {
  if (depth == state->layers.size()) co_return co_await dispatch(state, std::move(request));
  // Outermost first: the last layer added runs at depth 0.
  const Middleware& middleware = state->layers[state->layers.size() - 1 - depth];
  Handler next = [state, depth](Request inner) { return run_layers(state, depth + 1, std::move(inner)); };
  co_return co_await middleware(std::move(request), std::move(next));
}

runtime::Task<Response> Router::dispatch(std::shared_ptr<const State> state, Request request) {
  std::vector<std::string> allowed;
  for (const auto& route : state->routes) {
    if (route.path != request.path) continue;
    if (route.method == request.method || (route.method == "GET" && request.method == "HEAD")) {
      co_return co_await route.handler(std::move(request));
    }
    allowed.push_back(route.method);
    if (route.method == "GET") allowed.push_back("HEAD");
  }
  if (!allowed.empty()) {
    Response r = Response::empty(405);
    r.headers.set("allow", fmt::format("{}", fmt::join(allowed, ", ")));
    co_return r;
  }
  for (const auto& nest : state->nests) {
    const std::string_view path = request.path;
    if (!path.starts_with(nest.prefix)) continue;
    const std::string_view rest = path.substr(nest.prefix.size());
    if (!rest.empty() && rest.front() != '/') continue;
    request.path = rest.empty() ? std::string("/") : std::string(rest);
    co_return co_await nest.service(std::move(request));
  }
  if (state->fallback) co_return co_await state->fallback(std::move(request));
  co_return Response::empty(404);
}

}  // namespace brindle::utils::http_server
