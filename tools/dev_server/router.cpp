// The lookup of a request's route by method and path.

#include "tools/dev_server/router.h"

#include <stdexcept>

#include "shared/wire/writer.h"

namespace jorv::dev_server {
namespace {

// Chooses the handler for a request. A route path ending in '/' serves everything below it, any
// other only itself, and dispatch takes the longest match for the method. As add refuses a
// repeated method and path, two matches never tie.
bool serves(const Route& r, std::string_view path) {
  if (r.path.ends_with('/')) return path.starts_with(r.path);
  return path == r.path;
}

}  // namespace

HttpResponse error_response(int status, std::string_view message) {
  HttpResponse res{status};
  jorv::wire::Writer w(res.body);
  {
    jorv::wire::ObjectWriter ow(w);
    ow.key("error").string(message);
  }
  return res;
}

void Router::add(Route route) {
  for (const auto& r : routes_)
    if (r.method == route.method && r.path == route.path)
      throw std::logic_error("two routes for " + route.method + " " + route.path);
  routes_.push_back(std::move(route));
}

std::optional<HttpResponse> Router::dispatch(const HttpRequest& req) const {
  // An exact path is longer than any folder holding it, so "longest match" covers both kinds.
  const Route* best = nullptr;
  bool path_served = false;
  for (const auto& r : routes_) {
    if (!serves(r, req.path)) continue;
    // Noted before the method is compared, so a known path with the wrong method gets 405 and an
    // unknown path 404.
    path_served = true;
    // With GET routes "/files/" and "/files/a", a request for "/files/a" takes the second, 8
    // characters against 7, whichever was added first.
    if (r.method == req.method && (!best || r.path.size() > best->path.size())) best = &r;
  }
  if (best) return best->handler(req);
  if (path_served) return error_response(405, "method not allowed");
  return error_response(404, "not found");
}

std::vector<std::string> Router::exact_paths(std::string_view method) const {
  std::vector<std::string> out;
  for (const auto& r : routes_)
    if (r.method == method && !r.path.ends_with('/')) out.push_back(r.path);
  return out;
}

}  // namespace jorv::dev_server
