// The one quoting of identifiers and escaping of text literals per database family, used by every
// piece of code that writes SQL text (the metadata client's statements, the dataset and view SQL
// generator, the drivers' client-side arguments). Values should be bound parameters wherever the
// statement allows; these are for names and for the places where text must be inline.
//
// The forms hold whatever the server's settings:
// - MySQL family: quotes are always doubled (a quote under either backslash mode); backslashes and
//   NULs are written as backslash escapes, which is the reading of every connection this service
//   opens (the driver clears NO_BACKSLASH_ESCAPES from its sessions). Under NO_BACKSLASH_ESCAPES the
//   same text still cannot end the literal early, it only keeps the backslashes as written.
// - PostgreSQL: quotes doubled; a text holding a backslash is written as E'...' with backslashes
//   doubled, which reads the same with standard_conforming_strings on or off.
// - SQLite and SQL Server: quotes doubled; nothing else is special.
// A NUL, which PostgreSQL, SQLite and SQL Server cannot take inside a literal, is spliced in as the
// database's character function (the statement then fails cleanly where the type cannot hold it).
#pragma once

#include <string>
#include <string_view>

namespace ds::sqldb {

enum class Family { kMySQL, kPostgres, kSQLite, kSQLServer };

// The identifier quote: ` for MySQL and SQLite (a back-quoted name never falls back to a text
// literal on SQLite, as a double-quoted one does), " for PostgreSQL and SQL Server.
char IdentQuote(Family f);
// The name in the family's quote character, embedded quote characters doubled; NULs, which no
// supported database allows in a name, dropped.
std::string QuoteIdent(Family f, std::string_view name);
// True when s is a well-formed quoted identifier of the family (quote, inner quotes doubled, quote).
bool IsQuotedIdent(Family f, std::string_view s);
// A text literal. backslash_escapes is the MySQL session's reading of backslashes (true unless the
// session runs with NO_BACKSLASH_ESCAPES); other families ignore it.
std::string TextLiteral(Family f, std::string_view text, bool backslash_escapes = true);

}  // namespace ds::sqldb
