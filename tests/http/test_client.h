// A small blocking HTTP client for the frame's socket tests, and a raw-bytes sender for malformed input.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace ds::http::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  nlohmann::json Json() const { return nlohmann::json::parse(body, nullptr, false); }
  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
  }
  bool HasHeader(const std::string& lower_name) const { return headers.count(lower_name) > 0; }
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

Reply Send(int port, const std::string& method, const std::string& target, const HeaderList& headers = {},
           const std::string& body = {});

// Writes `bytes` as they are and returns everything read until the server closes the connection or
// `timeout_ms` passes without data.
std::string SendRaw(int port, const std::string& bytes, int timeout_ms = 5000);

std::string Gunzip(const std::string& in);

}  // namespace ds::http::testing
