// The reply of one Redis command: nil, integer, bulk string, array, status or error (RESP2).
// A plain value; copy and share freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ds::redis {

struct Reply {
  enum class Type { kNil, kInteger, kString, kArray, kStatus, kError };

  Type type = Type::kNil;
  int64_t integer = 0;          // kInteger
  std::string str;              // kString, kStatus ("OK"), kError (the server's text)
  std::vector<Reply> elements;  // kArray

  bool IsNil() const { return type == Type::kNil; }
  bool IsError() const { return type == Type::kError; }
  bool IsString() const { return type == Type::kString; }
  bool IsInteger() const { return type == Type::kInteger; }
  bool IsArray() const { return type == Type::kArray; }
  bool IsStatus() const { return type == Type::kStatus; }

  static Reply Nil() { return {}; }
  static Reply Integer(int64_t v) {
    Reply r;
    r.type = Type::kInteger;
    r.integer = v;
    return r;
  }
  static Reply String(std::string s, Type t = Type::kString) {
    Reply r;
    r.type = t;
    r.str = std::move(s);
    return r;
  }
};

}  // namespace ds::redis
