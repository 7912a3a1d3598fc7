// A record's wire fields described once, as a table of (key, member, when it is written), that
// a package's writer and reader both walk in table order. The package decides how each value
// type is written and read; the table only fixes the keys, their order and which fields are
// always written.
#pragma once

#include <tuple>
#include <utility>

namespace qel {

enum class Put {
  kOmitEmpty,  // left out when empty: "", 0, false, no elements, unset
  kAlways,
};

template <class R, class T>
struct Field {
  const char* key;
  T R::*member;
  Put put;
};

template <class R, class T>
constexpr Field<R, T> MakeField(const char* key, T R::*member, Put put = Put::kOmitEmpty) {
  return {key, member, put};
}

// Calls fn(field) for every field of the table, in order.
template <class Table, class Fn>
void ForEachField(const Table& table, Fn&& fn) {
  std::apply([&](const auto&... f) { (fn(f), ...); }, table);
}

// Calls fn(field) in order until one returns a true value (an error), and returns that one; a
// default value when none did.
template <class Table, class Fn>
auto FirstFieldFailure(const Table& table, Fn&& fn) {
  decltype(fn(std::get<0>(table))) failed{};
  std::apply([&](const auto&... f) { (void)((failed = fn(f)) || ...); }, table);
  return failed;
}

}  // namespace qel
