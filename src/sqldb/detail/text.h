// Text helpers shared by the drivers: the scanning of statements for
// placeholders outside quotes and comments.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "sqldb/value.h"

namespace ds::sqldb::detail {

// The date-time texts of the drivers are those of common/time_text.h.
using ds::FormatDateTime;
using ds::ParseDateTime;

// Calls on_placeholder for every "?" outside quoted texts, quoted identifiers and comments and
// builds the statement from the pieces it returns. Fails when on_placeholder fails.
// backslash_escapes: whether a backslash escapes the next character inside a quoted text, as the
// session reads it (a MySQL session under NO_BACKSLASH_ESCAPES does not; SQLite never does).
Result<std::string> RewriteQuestionMarks(std::string_view sql,
                                         const std::function<Result<std::string>(int index)>& on_placeholder,
                                         bool backslash_escapes = true);
// The same for "@pN" (N from 1): calls on_placeholder(N - 1) for each.
Result<std::string> RewriteAtParams(std::string_view sql,
                                    const std::function<Result<std::string>(int index)>& on_placeholder);

}  // namespace ds::sqldb::detail
