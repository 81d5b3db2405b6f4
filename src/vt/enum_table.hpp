// The vocabulary of a C++ enum as Python sees it: member name and str value,
// in declaration order. Plain C++; the binding layer builds the Python
// StrEnum from the same table, so the two can never disagree.
//
// Declare next to the enum (ADL finds `enum_table`):
//
//   enum class CheckStatus { Pass, Fail };
//   inline constexpr vt::EnumEntry<CheckStatus> kCheckStatusEntries[] = {
//       {CheckStatus::Pass, "PASS", "pass"}, {CheckStatus::Fail, "FAIL", "fail"}};
//   inline constexpr vt::EnumTable<CheckStatus> kCheckStatusTable{"CheckStatus", kCheckStatusEntries};
//   constexpr const vt::EnumTable<CheckStatus>& enum_table(CheckStatus) { return kCheckStatusTable; }
#pragma once

#include <concepts>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "vt/errors.hpp"

namespace vt {

template <class E>
struct EnumEntry {
  E value;
  std::string_view name;  // Python member name ("PASS")
  std::string_view text;  // member value ("pass")
};

template <class E>
struct EnumTable {
  std::string_view type_name;  // Python class name, used in error messages
  std::span<const EnumEntry<E>> entries;

  constexpr const EnumEntry<E>* find(E value) const {
    for (const auto& e : entries)
      if (e.value == value) return &e;
    return nullptr;
  }
  constexpr const EnumEntry<E>* find(std::string_view text) const {
    for (const auto& e : entries)
      if (e.text == text) return &e;
    return nullptr;
  }
};

template <class E>
concept TabledEnum = std::is_enum_v<E> && requires(E e) {
  { enum_table(e) } -> std::convertible_to<const EnumTable<E>&>;
};

template <TabledEnum E>
constexpr const EnumTable<E>& table_of() {
  return enum_table(E{});
}

namespace detail {
// Python's repr() of a str, for the messages below.
std::string quote_like_repr(std::string_view text);
[[noreturn]] void throw_not_a_member(std::string_view shown, std::string_view type_name);
}  // namespace detail

// The member's str value. A value outside the table is a programming error
// surfaced as ValueError, as Python's enum would.
template <TabledEnum E>
constexpr std::string_view to_text(E value) {
  // No pointer test here: GCC's UBSan instruments it, and a constant
  // expression then fails to evaluate.
  for (const auto& e : table_of<E>().entries)
    if (e.value == value) return e.text;
  detail::throw_not_a_member(
      std::to_string(static_cast<long long>(static_cast<std::underlying_type_t<E>>(value))),
      table_of<E>().type_name);
}

template <TabledEnum E>
constexpr std::optional<E> try_from_text(std::string_view text) {
  for (const auto& e : table_of<E>().entries)
    if (e.text == text) return e.value;
  return std::nullopt;
}

// Throws vt::ValueError("'x' is not a valid CheckStatus"), Python's wording.
template <TabledEnum E>
E from_text(std::string_view text) {
  if (const auto* e = table_of<E>().find(text)) return e->value;
  detail::throw_not_a_member(detail::quote_like_repr(text), table_of<E>().type_name);
}

}  // namespace vt
