#pragma once
// Routes requests to handlers: exact routes by method and path, services
// nested under a path prefix, a fallback, and middleware around all of it.
//
//   Router r;
//   r.route("GET", "/config.json", config_handler);
//   r.nest("/app", file_service);          // sees "/app/x" as "/x"
//   r.layer(cache_header);                 // later layers wrap earlier ones
//
// Paths are matched as sent, without percent-decoding. A route's segment
// written ":name" matches any one non-empty segment, handed to the handler
// percent-decoded as Request::param("name"); a literal segment wins over it
// ("/services/overrides" before "/services/:name"). A parameter that does
// not decode to UTF-8 is refused with 400 before any handler runs.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/asio.hpp"
#include "utils/http_server/message.hpp"

namespace brindle::utils::http_server {

// Handlers and layers take their request by value; the call passes it on as
// an rvalue, so that each step of a chain moves it once less.
using Handler = std::function<runtime::Task<Response>(Request&&)>;
// Gets the request and the rest of the chain; may answer without calling it.
using Middleware = std::function<runtime::Task<Response>(Request&&, Handler next)>;

class Router {
 public:
  // An exact path, or a pattern with ":name" segments. A GET route answers
  // HEAD too (the server drops the body). Other methods on a routed path get
  // 405 with Allow ("GET,HEAD,POST", in registration order).
  Router& route(std::string method, std::string path, Handler handler);
  // The prefix itself, the prefix followed by "/", and every path below; the
  // service sees the path with the prefix removed ("/" for the prefix
  // itself). A prefix of "/" (or empty) sets the fallback.
  Router& nest(std::string prefix, Handler service);
  // For requests nothing else takes; without one they get an empty 404.
  Router& fallback(Handler handler);
  // Wraps everything, routes added later included. The last layer added is
  // the outermost.
  Router& layer(Middleware middleware);

  runtime::Task<Response> handle(Request request) const;

  // The router as one handler (shares its state; later changes show).
  Handler handler() const;

 private:
  struct Route {
    std::string method;
    std::string path;
    std::vector<std::string> segments;  // of the path, after its leading "/"
    bool has_params = false;
    Handler handler;
  };
  struct Nest {
    std::string prefix;
    Handler service;
  };
  struct State {
    std::vector<Route> routes;
    std::vector<Nest> nests;  // longest prefix first
    Handler fallback;
    std::vector<Middleware> layers;
  };

  // The chain from the outermost layer; it holds the state for the layers
  // inside, which see it by pointer (a `next` then fits inside its
  // std::function, with no allocation per layer).
  static runtime::Task<Response> run_chain(std::shared_ptr<const State> state, Request request);
  static runtime::Task<Response> run_layers(const State* state, std::size_t depth, Request&& request);
  static runtime::Task<Response> dispatch(const State* state, Request request);

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace brindle::utils::http_server
