// Python's display forms over the JSON value model, reproduced exactly:
// repr()/str() of None, bool, int, float, str, list and dict, float repr,
// printf-style '%' formatting and round().
//
// A vt::json::Value stands for a Python value: null=None, boolean=bool,
// integers and bigints=int, number_float=float, string=str, array=list,
// object=dict.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "vt/json.hpp"

namespace vt::py {

// repr(float): shortest round-trip digits, '1e-05', '1e+16', '0.1', '-0.0',
// 'nan', 'inf', '-inf'.
std::string float_repr(double x);
// The same written at p, which has room for kFloatReprMax bytes; returns its end.
inline constexpr std::size_t kFloatReprMax = 32;
char* float_repr_to(char* p, double x);

// repr(v). Strings pick their quote as Python does and escape what
// str.isprintable() rejects (\x.., \u...., \U........).
std::string repr(const vt::json::Value& v);

// str(v): a str as itself, anything else as repr.
std::string str(const vt::json::Value& v);

// repr of a text.
std::string repr_str(std::string_view s);

// fmt % tuple(args): conversions s r a d i u f F e E g G x X o c %, flags
// '-', '+', ' ', '0', '#', width, precision and '*'. Errors raise the
// exception and message Python raises (TypeError, ValueError, OverflowError).
std::string percent_format(std::string_view fmt, const std::vector<vt::json::Value>& args);

// round(x, ndigits), correctly rounded (round(2.675, 2) == 2.67).
// OverflowError when the result does not fit a float.
double round_half_even(double x, int ndigits);
// round(x) as a float value (never -0.0: Python gives an int); NaN and
// infinities raise as Python's int() does.
double round_half_even(double x);

// type(v).__name__ of the Python value a JSON value stands for.
const char* type_name(const vt::json::Value& v);

// sum() of floats as CPython 3.12 computes it (compensated summation).
double sum_floats(const std::vector<double>& terms);
double sum_floats(const double* terms, std::size_t n);

}  // namespace vt::py
