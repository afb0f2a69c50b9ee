// Routes by method and path pattern: literal segments, ":name" parameters (one segment) and a final
// "*name" (the rest of the path). A literal segment wins over a parameter, which wins over "*": so
// "DELETE /ds/group/many" and "DELETE /ds/group/:id" coexist. Built once, then read-only and
// safe to share between threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"

namespace ds::http {

struct RouteInfo {
  std::string method;
  std::string pattern;
  std::string summary;  // short text for the API description
  std::string tag;      // area of the API description
};

// Whether a request to a route may be handled on its connection's I/O thread: true only when the
// handler answers it from memory (a warm cache, a fixed text) without waiting on a database, an upstream
// or a script. Other requests go to the worker pool, which costs two thread hand-offs. Called on the I/O
// thread with the request's path, query, headers and route parameters (before the middleware chain);
// must itself never block.
using InlineCheck = std::function<bool(const Context&)>;

// A check that always allows: for handlers that never block.
InlineCheck AlwaysInline();

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // `steps` run after the common chain and before `handler` (route-specific middleware).
  void Add(RouteInfo info, Handler handler, std::vector<Handler> steps = {}, InlineCheck inline_if = {});

  struct Match {
    const RouteInfo* info = nullptr;
    const std::vector<Handler>* chain = nullptr;  // route steps + handler
    const InlineCheck* inline_if = nullptr;       // null: always on the worker pool
    std::vector<std::pair<std::string, std::string>> params;
  };
  // Finds the route for a decoded path; false when none (also when only another method matches).
  bool Find(std::string_view method, std::string_view path, Match* out) const;

  const std::vector<RouteInfo>& routes() const { return infos_; }

  // Appends the common chain in front of every route's steps; called once after all Add calls.
  void Seal(const std::vector<Handler>& common);

 private:
  struct Node;
  struct Leaf {
    RouteInfo info;
    std::vector<Handler> chain;
    std::vector<std::string> param_names;
    InlineCheck inline_if;
  };
  bool FindIn(const Node& n, const std::vector<std::string_view>& segs, size_t i,
              std::vector<std::string_view>* values, const Leaf** leaf) const;

  std::map<std::string, std::unique_ptr<Node>, std::less<>> roots_;  // by method
  std::vector<std::unique_ptr<Leaf>> leaves_;
  std::vector<RouteInfo> infos_;
};

// Registers routes under a common path prefix.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, std::string tag)
      : router_(router), prefix_(std::move(prefix)), tag_(std::move(tag)) {}
  void Add(const std::string& method, const std::string& path, std::string summary, Handler h,
           std::vector<Handler> steps = {}, InlineCheck inline_if = {}) {
    router_.Add({method, prefix_ + path, std::move(summary), tag_}, std::move(h), std::move(steps),
                std::move(inline_if));
  }

 private:
  Router& router_;
  std::string prefix_;
  std::string tag_;
};

}  // namespace ds::http
