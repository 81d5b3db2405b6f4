// Binding (*args, **kwargs) to parameters as a Python def does, with Python's
// own TypeError texts and no argument value in them. For functions whose
// signature pybind11 cannot state (keyword-only parameters beside **kwargs,
// Python's "missing"/"multiple values" messages) or whose arguments are
// secret and must never be printed.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace vt::bind {

struct Param {
  const char* name;
  pybind11::object default_value{};  // null: required
  bool keyword_only = false;
};

// 'a', 'a' and 'b', 'a', 'b', and 'c' (Python's list of missing names).
inline std::string quoted_list(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    out += "'" + names[i] + "'";
  }
  return out;
}

// Binds args/kwargs to params as a Python def would, raising Python's
// TypeError texts. `self_counted`: a method, whose counts include self.
// `rest`: the def has **kwargs; names no parameter takes go there, in order
// (without it they are an "unexpected keyword argument").
inline std::vector<pybind11::object> parse_args(const std::string& fname, const pybind11::args& args,
                                                const pybind11::kwargs& kwargs, const std::vector<Param>& params,
                                                bool self_counted = false, pybind11::dict* rest = nullptr) {
  namespace py = pybind11;
  std::size_t positional = 0, positional_required = 0;
  for (const Param& p : params)
    if (!p.keyword_only) {
      ++positional;
      if (!p.default_value) ++positional_required;
    }
  const std::size_t extra = self_counted ? 1 : 0;
  if (args.size() > positional) {
    std::string takes = positional_required == positional
                            ? std::to_string(positional + extra)
                            : "from " + std::to_string(positional_required + extra) + " to " +
                                  std::to_string(positional + extra);
    const std::size_t given = args.size() + extra;
    std::string kw_note;
    if (!kwargs.empty()) {
      std::size_t kw_only_given = 0;
      for (auto [key, value] : kwargs) {
        (void)value;
        const std::string name = py::str(key).cast<std::string>();
        for (const Param& p : params)
          if (p.keyword_only && name == p.name) ++kw_only_given;
      }
      if (kw_only_given)
        kw_note = " positional argument" + std::string(given == 1 ? "" : "s") + " (and " +
                  std::to_string(kw_only_given) + " keyword-only argument" + (kw_only_given == 1 ? "" : "s") +
                  ")";
    }
    throw py::type_error(fname + "() takes " + takes + " positional argument" +
                         (positional + extra == 1 && positional_required == positional ? "" : "s") + " but " +
                         std::to_string(given) + (kw_note.empty() ? "" : kw_note) +
                         (given == 1 && kw_note.empty() ? " was" : " were") + " given");
  }
  std::vector<py::object> out(params.size());
  for (std::size_t i = 0; i < args.size(); ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
  for (auto [key, value] : kwargs) {
    const std::string name = py::str(key).cast<std::string>();
    std::size_t i = 0;
    while (i < params.size() && name != params[i].name) ++i;
    if (i == params.size()) {
      if (rest) {
        (*rest)[key] = value;
        continue;
      }
      throw py::type_error(fname + "() got an unexpected keyword argument '" + name + "'");
    }
    if (out[i]) throw py::type_error(fname + "() got multiple values for argument '" + name + "'");
    out[i] = py::reinterpret_borrow<py::object>(value);
  }
  for (bool keyword_only : {false, true}) {
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < params.size(); ++i)
      if (params[i].keyword_only == keyword_only && !out[i] && !params[i].default_value)
        missing.push_back(params[i].name);
    if (!missing.empty())
      throw py::type_error(fname + "() missing " + std::to_string(missing.size()) + " required " +
                           (keyword_only ? "keyword-only" : "positional") + " argument" +
                           (missing.size() == 1 ? "" : "s") + ": " + quoted_list(missing));
  }
  for (std::size_t i = 0; i < params.size(); ++i)
    if (!out[i]) out[i] = params[i].default_value;
  return out;
}

}  // namespace vt::bind
