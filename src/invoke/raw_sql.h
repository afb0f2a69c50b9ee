// Templating of raw statements. The expressions of a raw statement ("{{id}}", "{#…#}", system
// variables, the time) are filled with values that come from the caller, so each value is written
// for the place it stands in: inside a quoted text as escaped text, inside a quoted name as an
// escaped name, elsewhere as a literal of its JSON type (a list as comma-separated literals), set
// apart by a space where it would otherwise fuse with the text beside it into another token ("1-{{x}}"
// with -1 gives "1- -1", never the comment "1--1"). An expression inside an SQL comment is refused. Request
// data can therefore never change what the statement does. Stateless; thread-safe as long as the template
// environment is.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "tmpl/convert.h"

namespace ds::invoke {

// The statement `text` with every expression replaced, for the dialect name `dialect`.
Result<std::string> RenderRawSql(const tmpl::TemplateEnv& env, std::string_view variables,
                                 std::string_view text, std::string_view dialect);

// Whether a raw statement only reads, as far as a plain look can tell: it starts with a reading
// keyword (SELECT, WITH, SHOW, VALUES, TABLE, EXPLAIN, DESCRIBE) and names no writing one anywhere (a
// word inside a literal counts too: such a statement is then simply taken for a write). Only reads
// are shared between callers.
bool LooksLikeRead(std::string_view sql);

}  // namespace ds::invoke
