// Heuristic fact extraction from proposal and solicitation text: NAICS codes,
// contract values, solicitation ids, dates and certifications, found by
// fixed regular expressions with Python's `re` semantics.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::kgraph {

struct Claim {
  std::string predicate;
  std::string obj;
  // Keys set on the fact's copy of the caller's metadata, after its entries.
  std::vector<std::pair<std::string, std::string>> added;
};

// Facts in the order NAICS, contract values, solicitation ids, dates,
// certifications. prior_work: the caller's "entity_type" is "prior_work".
std::vector<Claim> extract_claims(std::string_view text, bool prior_work);
// Only the contract-value kinds (with the largest-amount fallback).
std::vector<Claim> extract_contract_values(std::string_view text, bool prior_work);
// "$1,234.56 M" -> 1234560000.0; text that is no number gives 0.0.
double parse_dollar_value(std::string_view s);
// First occurrence order, exact comparison.
std::vector<std::string> unique_texts(const std::vector<std::string>& values);

}  // namespace vt::kgraph
