// The template language of settings: the parser (its pieces must tile the text exactly), and the JSON
// paths and wildcard patterns that variables address values with. Input: template, or
// "document NUL path" for the path reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_text.h"
#include "tmpl/json_path.h"
#include "tmpl/parser.h"

namespace {

// Pieces lie inside [from, to), in order, without overlap; constants hold their own text.
void CheckPieces(std::string_view text, const std::vector<ds::tmpl::Piece>& pieces, size_t from, size_t to) {
  size_t cursor = from;
  for (const auto& p : pieces) {
    if (p.start < cursor || p.end < p.start || p.end > to) std::abort();
    if (p.kind == ds::tmpl::PieceKind::kConstant && text.substr(p.start, p.end - p.start) != p.inner)
      std::abort();
    if (!p.children.empty()) CheckPieces(text, p.children, p.start, p.end);
    cursor = p.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto pieces = ds::tmpl::ParseTemplate(text);
  if (pieces.ok()) CheckPieces(text, *pieces, 0, text.size());

  size_t nul = text.find('\0');
  if (nul != std::string_view::npos) {
    std::string_view doc_text = text.substr(0, nul);
    std::string_view path = text.substr(nul + 1);
    nlohmann::json doc = ds::ParseJsonOrDiscarded(doc_text);
    if (!doc.is_discarded()) {
      auto v = ds::tmpl::JsonPathGet(doc, path);
      if (v) (void)v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    (void)ds::tmpl::WildcardMatch(doc_text, path);
  }
  return 0;
}
