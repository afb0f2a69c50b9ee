// Record<T>: binds the members of a store's C++ record to the columns of its TableDef, so that a
// store converts between its record and the client's Row in one place.
//
//   const metadb::Record<DatasetView>& ViewRecord() {
//     static const auto r = metadb::Record<DatasetView>(metadb::DatasetViewTable())
//                               .Field("id", &DatasetView::id)
//                               .Field("createTime", &DatasetView::created_at)
//                               .Field("name", &DatasetView::name)
//                               .Json("config", &DatasetView::config);   // stored as JSON text
//     return r;
//   }
//   client.Save(ctx, project, ViewRecord().table(), ViewRecord().ToRow(view));
//
// Supported member types: std::string, bool, int, int64_t, double, Time and std::optional of each;
// Json() stores any nlohmann-serialisable member as its JSON text; Custom() takes two functions.
// Immutable after construction; thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_text.h"
#include "metadb/table.h"
#include "metadb/value.h"

namespace ds::metadb {

namespace record_detail {

// Left without a definition, so binding a member type that has no codec fails to compile. A codec
// turns a member into a cell (To), tells whether a partial update may leave it out (Empty) and
// reads a cell back (From). In the plain codecs below, a null cell resets the member to its zero
// value, while a cell kind with no branch leaves it untouched.
template <typename M>
struct Codec;

template <>
struct Codec<std::string> {
  static Value To(const std::string& v) { return v; }
  static bool Empty(const std::string& v) { return v.empty(); }
  // An integer cell becomes its decimal text, 42 giving "42". A double, bool or Time cell matches
  // no branch and keeps the old text.
  static void From(const Value& v, std::string* out) {
    if (auto* s = std::get_if<std::string>(&v))
      *out = *s;
    else if (auto* i = std::get_if<int64_t>(&v))
      *out = std::to_string(*i);
    else if (IsNull(v))
      out->clear();
  }
};
template <>
struct Codec<bool> {
  static Value To(bool v) { return v; }
  // False counts as empty, so ToRow with skip_empty drops it. A member that must be able to write
  // false in a partial update needs std::optional<bool>.
  static bool Empty(bool v) { return !v; }
  // Booleans may arrive as integers or text. The text match is exact, so "true" reads as true but
  // "TRUE" as false.
  static void From(const Value& v, bool* out) {
    if (auto* b = std::get_if<bool>(&v))
      *out = *b;
    else if (auto* i = std::get_if<int64_t>(&v))
      *out = *i != 0;
    else if (auto* s = std::get_if<std::string>(&v))
      *out = (*s == "1" || *s == "true" || *s == "t");
    else if (IsNull(v))
      *out = false;
  }
};
template <typename I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) struct Codec<I> {
  // Widened because a Value holds its integers as int64_t, whatever the width of the member.
  static Value To(I v) { return static_cast<int64_t>(v); }
  static bool Empty(I v) { return v == 0; }
  // Doubles are cut toward zero, 3.9 giving 3. Text is read as far as its leading digits go, so
  // "12abc" gives 12 and "abc" gives 0.
  static void From(const Value& v, I* out) {
    if (auto* i = std::get_if<int64_t>(&v))
      *out = static_cast<I>(*i);
    else if (auto* d = std::get_if<double>(&v))
      *out = static_cast<I>(*d);
    else if (auto* b = std::get_if<bool>(&v))
      *out = *b ? 1 : 0;
    else if (auto* s = std::get_if<std::string>(&v))
      *out = static_cast<I>(std::strtoll(s->c_str(), nullptr, 10));
    else if (IsNull(v))
      *out = 0;
  }
};
template <>
struct Codec<double> {
  static Value To(double v) { return v; }
  static bool Empty(double v) { return v == 0; }
  static void From(const Value& v, double* out) {
    if (auto* d = std::get_if<double>(&v))
      *out = *d;
    else if (auto* i = std::get_if<int64_t>(&v))
      *out = static_cast<double>(*i);
    else if (auto* s = std::get_if<std::string>(&v))
      *out = std::strtod(s->c_str(), nullptr);
    else if (IsNull(v))
      *out = 0;
  }
};
template <>
struct Codec<Time> {
  static Value To(Time v) { return v; }
  static bool Empty(Time v) { return v == Time{}; }
  // Text that does not parse ends as Time{}, the same result as a null cell, and Empty then
  // reports the member as unset.
  static void From(const Value& v, Time* out) {
    if (auto* t = std::get_if<Time>(&v))
      *out = *t;
    else if (auto* s = std::get_if<std::string>(&v))
      *out = ParseTimeText(*s).value_or(Time{});
    else if (IsNull(v))
      *out = Time{};
  }
};
// Keeps null apart from a zero value: an unset optional is written as a null cell, and a null cell
// unsets it again.
template <typename M>
struct Codec<std::optional<M>> {
  static Value To(const std::optional<M>& v) { return v ? Codec<M>::To(*v) : Value{}; }
  // Only an unset optional is empty. One holding 0, false or "" is still written by a partial
  // update, unlike a plain member with that value.
  static bool Empty(const std::optional<M>& v) { return !v.has_value(); }
  static void From(const Value& v, std::optional<M>* out) {
    if (IsNull(v)) {
      out->reset();
      return;
    }
    // The inner codec fills a fresh M, so nothing of the optional's former value can survive into
    // the new one.
    M m{};
    Codec<M>::From(v, &m);
    *out = std::move(m);
  }
};

}  // namespace record_detail

// Keeps one list of bindings in call order, which ToRow and FromRow both walk, so a column added
// once is both written and read.
template <typename T>
class Record {
 public:
  // The closures hide the member's type, which lets members of different types share one vector.
  // The empty test is consulted only when ToRow is asked to skip empty members.
  struct Binding {
    std::string column;
    std::function<Value(const T&)> to;
    std::function<bool(const T&)> empty;
    std::function<void(const Value&, T*)> from;
  };

  // Keeps the address of the table, not a copy, so the table must outlive the record. A
  // function-local static does; a temporary would leave a dangling pointer.
  explicit Record(const TableDef& table) : table_(&table) {}

  const TableDef& table() const { return *table_; }
  const std::vector<Binding>& bindings() const { return bindings_; }

  template <typename M>
  Record& Field(std::string column, M T::*member) {
    using C = record_detail::Codec<M>;
    // The lambdas capture the pointer to member by value and get the object as an argument, so
    // they stay valid when the finished record is copied out of the builder chain. The column name
    // is not checked against the table.
    bindings_.push_back({std::move(column), [member](const T& t) { return C::To(t.*member); },
                         [member](const T& t) { return C::Empty(t.*member); },
                         [member](const Value& v, T* t) { C::From(v, &(t->*member)); }});
    return *this;
  }

  // A member stored as its JSON text; a null or empty column leaves the member default.
  template <typename M>
  Record& Json(std::string column, M T::*member) {
    bindings_.push_back({std::move(column),
                         [member](const T& t) -> Value { return nlohmann::json(t.*member).dump(); },
                         [member](const T& t) {
                           // Null, {} and [] count as empty here. Scalars such as 0, false or ""
                           // do not, so a partial update still writes them.
                           const auto j = nlohmann::json(t.*member);
                           return j.is_null() || (j.is_object() && j.empty()) || (j.is_array() && j.empty());
                         },
                         [member](const Value& v, T* t) {
                           // The member changes only when the text parses and converts to M. The
                           // conversion throws before the assignment takes place, so a failed one
                           // leaves the former value whole.
                           auto* s = std::get_if<std::string>(&v);
                           if (!s || s->empty()) return;
                           auto j = ParseJsonOrDiscarded(*s);
                           if (!j.is_discarded()) {
                             try {
                               t->*member = j.template get<M>();
                             } catch (const std::exception&) {
                             }
                           }
                         }});
    return *this;
  }

  Record& Custom(std::string column, std::function<Value(const T&)> to,
                 std::function<void(const Value&, T*)> from, std::function<bool(const T&)> empty = nullptr) {
    // Must run before the push_back below, which moves the to function away; the lambda holds its
    // own copy. The default test calls to once more per row, so a costly conversion is worth an
    // explicit empty function.
    if (!empty) empty = [to](const T& t) { return IsNull(to(t)); };
    bindings_.push_back({std::move(column), std::move(to), std::move(empty), std::move(from)});
    return *this;
  }

  // All bound columns; skip_empty leaves out members holding their empty value (partial updates).
  Row ToRow(const T& t, bool skip_empty = false) const {
    Row row;
    for (const auto& b : bindings_) {
      if (skip_empty && b.empty(t)) continue;
      // A column bound twice keeps the value of the later binding. With skip_empty, a record with
      // id "7" and name "" gives a row holding only id.
      row[b.column] = b.to(t);
    }
    return row;
  }

  // Columns absent from the row leave their members as they are, so a partial row can be laid over
  // an existing record. A column present with null does reach the codec.
  void FromRow(const Row& row, T* t) const {
    for (const auto& b : bindings_) {
      auto it = row.find(b.column);
      if (it != row.end()) b.from(it->second, t);
    }
  }
  T FromRow(const Row& row) const {
    // Value-initialised, so members without a column in the row hold their defaults, not
    // indeterminate values.
    T t{};
    FromRow(row, &t);
    return t;
  }

 private:
  const TableDef* table_;
  std::vector<Binding> bindings_;
};

}  // namespace ds::metadb
