/*
 * Looks up request data by name and runs the handler chain; header names ignore case, while query
 * and path parameter names must match exactly.
 */
#include "http/context.h"

#include <algorithm>

namespace ds::http {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Folds only ASCII letters, independent of the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

const std::string* Headers::Find(std::string_view name) const {
  for (const auto& f : fields_) {
    // The pointer refers to the stored field, so changing the headers may invalidate it.
    if (EqualsIgnoreCase(f.name, name)) return &f.value;
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

void Headers::Set(std::string name, std::string value) {
  // Removes every field of that name first, and must run before name is moved from.
  Remove(name);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::Remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return EqualsIgnoreCase(f.name, name); }),
                fields_.end());
}

std::string Request::Query(std::string_view name) const {
  for (const auto& [k, v] : query) {
    // The first of several equal names wins.
    if (k == name) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view name) const {
  for (const auto& kv : query) {
    if (kv.first == name) return true;
  }
  return false;
}

std::string Context::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

void Context::Next() {
  // A step that does not call Next() ends the chain there.
  if (chain_ && index_ < chain_->size()) (*chain_)[index_++](*this);
}

}  // namespace ds::http
