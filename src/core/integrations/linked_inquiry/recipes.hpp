// The built-in example questions of a connection kind.
#pragma once

#include <string>
#include <vector>

namespace vt::linked {

struct Recipe {
  std::string key, title, question, description;
};

// The fixed recipes of a kind (its value text); empty for kinds without any
// and for generic REST, whose recipes come from its OpenAPI catalogue.
std::vector<Recipe> fixed_recipes(const std::string& system_type);

}  // namespace vt::linked
