// Parses a setting template into constant pieces and expressions:
//   "{{#$time…}}" system time, "{{#$systemVariable.name}}" system variable, "{{path}}" previous
//   node variable, "{#code#}" script (which may contain the other kinds).
// Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ds::tmpl {

enum class PieceKind { kConstant, kTime, kSystemVariable, kVariable, kScript };

struct Piece {
  PieceKind kind = PieceKind::kConstant;
  std::size_t start = 0;  // [start, end) in the template, markers included
  std::size_t end = 0;
  std::string inner;            // the text between the markers; a constant's own text
  std::vector<Piece> children;  // a script's constants and sub-expressions, in order
};

// The top-level pieces of text; a failure carries the parse error's text.
Result<std::vector<Piece>> ParseTemplate(std::string_view text);

}  // namespace ds::tmpl
