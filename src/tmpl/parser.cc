#include "tmpl/parser.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace ds::tmpl {

namespace {

struct Marker {
  PieceKind kind;
  std::string_view open;
  std::string_view close;
};

constexpr std::array<Marker, 4> kMarkers = {{
    {PieceKind::kTime, "{{#$time", "}}"},
    {PieceKind::kSystemVariable, "{{#$systemVariable.", "}}"},
    {PieceKind::kVariable, "{{", "}}"},
    {PieceKind::kScript, "{#", "#}"},
}};

struct Found {
  const Marker* marker;
  std::size_t pos;
  std::size_t end = 0;  // after the closer
  int parent = -1;
};

std::string_view KindName(PieceKind kind) {
  switch (kind) {
    case PieceKind::kVariable:
      return "previous node variable";
    case PieceKind::kScript:
      return "script";
    default:
      return "system variable";
  }
}

// Step 1: every opener, earliest first; at one place the longer marker wins. Each marker's next
// occurrence is searched again only once the scan has passed it, so the text is read a bounded number
// of times however many openers it holds.
Result<std::vector<Found>> FindOpeners(std::string_view text) {
  std::vector<Found> out;
  std::array<std::size_t, kMarkers.size()> next_at{};
  for (std::size_t m = 0; m < kMarkers.size(); ++m) next_at[m] = text.find(kMarkers[m].open);
  std::size_t pos = 0;
  for (;;) {
    std::optional<Found> best;
    for (std::size_t mi = 0; mi < kMarkers.size(); ++mi) {
      const auto& m = kMarkers[mi];
      if (next_at[mi] != std::string_view::npos && next_at[mi] < pos) next_at[mi] = text.find(m.open, pos);
      std::size_t p = next_at[mi];
      if (p == std::string_view::npos) continue;
      if (!best || p < best->pos) {
        best = Found{&m, p};
      } else if (p == best->pos) {
        if (m.open.size() > best->marker->open.size()) {
          best = Found{&m, p};
        } else if (m.open.size() == best->marker->open.size()) {
          return Error::Plain(
              fmt::format("conflict: more than one expr have same prefix at position {} '{}'", p, m.open));
        }
      }
    }
    if (!best) return out;
    out.push_back(*best);
    pos = best->pos + best->marker->open.size();
  }
}

// Expressions nest at most this deep: closing recurses once per level, and a template comes from a
// request body, so its nesting must not decide how deep the stack goes.
constexpr int kMaxNesting = 64;

// Step 2: closes opener i (and every opener that starts before its closer, innermost first).
Status Close(std::string_view text, std::vector<Found>& all, std::size_t i, std::size_t& next,
             int depth = 0) {
  if (depth >= kMaxNesting) {
    return Error::Plain(fmt::format("syntax: expressions nested deeper than {} levels at position {}",
                                    kMaxNesting, all[i].pos));
  }
  Found& f = all[i];
  std::size_t search = f.pos + f.marker->open.size();
  for (;;) {
    std::size_t c = text.find(f.marker->close, search);
    if (c == std::string_view::npos) {
      return Error::Plain(fmt::format("syntax: not found the suffix '{}' of {} expression in '{}'",
                                      f.marker->close, KindName(f.marker->kind), text.substr(f.pos)));
    }
    if (next < all.size() && all[next].pos < c) {
      std::size_t k = next++;
      all[k].parent = static_cast<int>(i);
      DS_RETURN_IF_ERROR(Close(text, all, k, next, depth + 1));
      search = all[k].end;
      continue;
    }
    f.end = c + f.marker->close.size();
    return Ok();
  }
}

void AddConstant(std::vector<Piece>& out, std::string_view text, std::size_t from, std::size_t to) {
  if (to <= from) return;
  Piece p;
  p.kind = PieceKind::kConstant;
  p.start = from;
  p.end = to;
  p.inner = std::string(text.substr(from, to - from));
  out.push_back(std::move(p));
}

// Step 5: the pieces between from and to whose parent is `parent`, with constants in the gaps. The
// openers of that span are all[lo, hi) (a parent's descendants follow it directly, as the openers are
// ordered by position), so each level only walks its own span.
std::vector<Piece> Assemble(std::string_view text, const std::vector<Found>& all, int parent,
                            std::size_t from, std::size_t to, std::size_t lo, std::size_t hi) {
  std::vector<Piece> out;
  std::size_t cursor = from;
  for (std::size_t i = lo; i < hi; ++i) {
    const Found& f = all[i];
    if (f.parent != parent) continue;
    AddConstant(out, text, cursor, f.pos);
    Piece p;
    p.kind = f.marker->kind;
    p.start = f.pos;
    p.end = f.end;
    std::size_t inner_from = f.pos + f.marker->open.size();
    std::size_t inner_to = f.end - f.marker->close.size();
    p.inner = std::string(text.substr(inner_from, inner_to - inner_from));
    if (p.kind == PieceKind::kScript) {
      std::size_t sub_hi = i + 1;
      while (sub_hi < hi && all[sub_hi].pos < f.end) ++sub_hi;
      p.children = Assemble(text, all, static_cast<int>(i), inner_from, inner_to, i + 1, sub_hi);
    }
    out.push_back(std::move(p));
    cursor = f.end;
  }
  AddConstant(out, text, cursor, to);
  return out;
}

}  // namespace

Result<std::vector<Piece>> ParseTemplate(std::string_view text) {
  DS_ASSIGN_OR_RETURN(std::vector<Found> all, FindOpeners(text));
  std::size_t next = 0;
  while (next < all.size()) {
    std::size_t i = next++;
    DS_RETURN_IF_ERROR(Close(text, all, i, next));
  }
  for (std::size_t i = 1; i < all.size(); ++i) {
    if (all[i].pos == all[i - 1].pos) {
      return Error::Plain(fmt::format("find more than one expression at same position {}", all[i].pos));
    }
  }
  for (const auto& f : all) {
    if (f.parent < 0) continue;
    const Found& p = all[static_cast<std::size_t>(f.parent)];
    if (p.marker->kind == PieceKind::kScript) continue;
    return Error::Plain(
        fmt::format("syntax: {} expression at position {} '{}' cannot contains sub-expressions",
                    KindName(p.marker->kind), p.pos, text.substr(p.pos, p.end - p.pos)));
  }
  return Assemble(text, all, -1, 0, text.size(), 0, all.size());
}

}  // namespace ds::tmpl
