/*
 * Matches a method and path against registered patterns and yields the route's handler chain and
 * captured parameters. Each method has its own tree of path segments; Add grows it, and Find walks
 * it with backtracking. The trees hold plain pointers to leaves owned by leaves_, whose heap
 * addresses stay put as that vector grows. Seal rewrites the chains in place, so a second call
 * would prepend the common handlers twice.
 */
#include "http/router.h"

#include <stdexcept>

namespace ds::http {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> param;     // ":name"
  const Leaf* wildcard = nullptr;  // "*name": takes the rest
  const Leaf* leaf = nullptr;      // a route ends here
};

namespace {

// Empty segments are kept: "/a/" gives "a" and "", so it is a different route from "/a". The views
// point into `path`, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

InlineCheck AlwaysInline() {
  return [](const Context&) { return true; };
}

void Router::Add(RouteInfo info, Handler handler, std::vector<Handler> steps, InlineCheck inline_if) {
  auto& root = roots_[info.method];
  if (!root) root = std::make_unique<Node>();
  auto leaf = std::make_unique<Leaf>();
  leaf->info = info;
  leaf->chain = std::move(steps);
  leaf->chain.push_back(std::move(handler));
  leaf->inline_if = std::move(inline_if);
  Node* n = root.get();
  for (std::string_view seg : Split(info.pattern)) {
    if (!seg.empty() && seg.front() == '*') {
      // Names live in the leaf, not the node, so "/x/:id/a" and "/x/:key/b" can share one
      // parameter node.
      leaf->param_names.emplace_back(seg.substr(1));
      if (n->wildcard) throw std::logic_error("duplicate route " + info.pattern);
      n->wildcard = leaf.get();
      n = nullptr;
      break;
    }
    if (!seg.empty() && seg.front() == ':') {
      leaf->param_names.emplace_back(seg.substr(1));
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
    } else {
      auto& child = n->literals[std::string(seg)];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
  }
  if (n) {
    if (n->leaf) throw std::logic_error("duplicate route " + info.pattern);
    n->leaf = leaf.get();
  }
  // Moved only now, because the loop's segments are views into info.pattern.
  infos_.push_back(std::move(info));
  leaves_.push_back(std::move(leaf));
}

void Router::Seal(const std::vector<Handler>& common) {
  for (auto& leaf : leaves_) {
    std::vector<Handler> chain = common;
    chain.insert(chain.end(), leaf->chain.begin(), leaf->chain.end());
    leaf->chain = std::move(chain);
  }
}

// A failed call leaves `values` as it found it. With "/a/b/c" and "/a/:x/d", the path "/a/b/d"
// first follows literal "b", fails at "d", then matches with x = "b".
bool Router::FindIn(const Node& n, const std::vector<std::string_view>& segs, size_t i,
                    std::vector<std::string_view>* values, const Leaf** leaf) const {
  if (i == segs.size()) {
    if (n.leaf) {
      *leaf = n.leaf;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  if (auto it = n.literals.find(seg); it != n.literals.end()) {
    if (FindIn(*it->second, segs, i + 1, values, leaf)) return true;
  }
  if (n.param && !seg.empty()) {
    values->push_back(seg);
    if (FindIn(*n.param, segs, i + 1, values, leaf)) return true;
    values->pop_back();
  }
  if (n.wildcard) {
    // The rest of the path from this segment on, with its leading slash.
    const char* begin = seg.data();
    const char* end = segs.back().data() + segs.back().size();
    values->push_back(std::string_view(begin - 1, static_cast<size_t>(end - begin) + 1));
    *leaf = n.wildcard;
    return true;
  }
  return false;
}

bool Router::Find(std::string_view method, std::string_view path, Match* out) const {
  auto root = roots_.find(method);
  if (root == roots_.end() || path.empty() || path.front() != '/') return false;
  std::vector<std::string_view> segs = Split(path);
  std::vector<std::string_view> values;
  const Leaf* leaf = nullptr;
  if (!FindIn(*root->second, segs, 0, &values, &leaf)) return false;
  out->info = &leaf->info;
  out->chain = &leaf->chain;
  out->inline_if = leaf->inline_if ? &leaf->inline_if : nullptr;
  out->params.clear();
  for (size_t i = 0; i < values.size() && i < leaf->param_names.size(); ++i) {
    // Values are copied since the views die with the caller's path; info and chain point into the
    // router.
    out->params.emplace_back(leaf->param_names[i], std::string(values[i]));
  }
  return true;
}

}  // namespace ds::http
