#pragma once

// The HTTP endpoints of the server, registered in one place and looked up by method and path.
// Requests and answers are plain structs here, so an endpoint's file needs no HTTP library; the
// server turns them into and out of its wire form. The agent WebSocket is not a route: the server
// takes that upgrade before the router is asked.
//
// Routes are added before the server runs; `dispatch` runs on the I/O thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace jorv::dev_server {

struct HttpRequest {
  std::string method;  // "GET", "POST"
  std::string path;    // the target up to its '?', as the client sent it: neither decoded nor
                       // normalised, so a folder route mapping paths to files must refuse ".."
  std::string query;   // after the '?', without it
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  // When set, the body is this file instead, read a piece at a time as the client takes it, so a
  // large file neither sits in memory nor holds the server's one thread while it is read.
  std::string file;
};

// {"error": message} with `status`.
HttpResponse error_response(int status, std::string_view message);

// An endpoint's answer; none holds the connection open without one, as a server that never
// answers would.
using RouteHandler = std::function<std::optional<HttpResponse>(const HttpRequest&)>;

struct Route {
  std::string method;  // "GET"
  std::string path;    // exact ("/api/enrollment/redeem"), or ending in '/' for everything under it ("/files/")
  RouteHandler handler;
};

class Router {
 public:
  // Throws std::logic_error when the method and path already have a route.
  void add(Route route);
  // The exact path's route, else the longest folder route holding the path. A path served only
  // for other methods gets 405, an unserved path 404.
  std::optional<HttpResponse> dispatch(const HttpRequest& req) const;
  // The exact paths served for `method`, in the order they were added.
  std::vector<std::string> exact_paths(std::string_view method) const;

 private:
  std::vector<Route> routes_;
};

}  // namespace jorv::dev_server
