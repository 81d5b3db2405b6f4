// core.crypto.share_splitter: Shamir secret sharing over GF(2^8).
#include <pybind11/pybind11.h>

#include <openssl/crypto.h>

#include <string>
#include <vector>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/crypto/py_support.hpp"
#include "core/crypto/share_splitter.hpp"

namespace py = pybind11;
namespace ps = vt::crypto::py_support;
namespace ss = vt::crypto::share_splitter;

namespace {

// A field element; anything outside 0..255 would read the tables out of bounds.
std::uint8_t element_arg(py::handle obj, const char* what) {
  const std::int64_t v = ps::clamped_int_arg(obj, what);
  // The range is checked on the 64-bit value, before the narrowing cast: 256 is refused here,
  // whereas a cast made first would turn it into 0 and let it through.
  if (v < 0 || v > 255) throw py::value_error(std::string(what) + " is not a field element (0..255)");
  return static_cast<std::uint8_t>(v);
}

// `x, share = element` with Python's errors.
std::pair<py::object, py::object> unpack_pair(py::handle element) {
  PyObject* it = PyObject_GetIter(element.ptr());
  if (!it) {
    // Whatever error PyObject_GetIter left pending is dropped, because the TypeError thrown below
    // takes its place with the wording Python uses for unpacking.
    PyErr_Clear();
    throw py::type_error("cannot unpack non-iterable " + ps::type_name(element) + " object");
  }
  // PyObject_GetIter returned a new reference. Stealing it hands ownership to `items`, which
  // releases it on the throwing paths as well.
  py::iterator items = py::reinterpret_steal<py::iterator>(it);
  std::vector<py::object> got;
  for (py::handle item : items) {
    // The check runs when a third item arrives, so an endless iterator also stops here instead of
    // being drained.
    if (got.size() == 2) throw py::value_error("too many values to unpack (expected 2)");
    got.push_back(py::reinterpret_borrow<py::object>(item));
  }
  if (got.size() < 2)
    throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(got.size()) + ")");
  return {got[0], got[1]};
}

std::vector<ss::Share> shares_arg(py::handle obj) {
  // An object without a length, such as a generator, gives -1 with a Python error set, and that
  // error is passed on unchanged. The count is settled before any element is looked at.
  const Py_ssize_t count = PyObject_Length(obj.ptr());
  if (count < 0) throw py::error_already_set();
  if (count < 2) throw py::value_error("need at least 2 shares");
  // The length to match is read as shares[0][1]: a short first element is an
  // IndexError there, before any unpacking.
  py::object first = py::reinterpret_borrow<py::object>(obj)[py::int_(0)];
  py::object first_share = first[py::int_(1)];
  const std::size_t length = py::len(first_share);
  std::vector<ss::Share> out;
  out.reserve(static_cast<std::size_t>(count));
  // Elements are taken apart in order and each length is compared as it
  // comes, so the first fault in list order is the one reported.
  for (py::handle element : py::reinterpret_borrow<py::iterable>(obj)) {
    auto [x, share] = unpack_pair(element);
    // The length is compared before x or the bytes are converted. With [(1, b"ab"), ("z", b"c")]
    // the second pair fails as 1 against 2, and its bad x is never reached.
    if (py::len(share) != length) throw py::value_error("shares differ in length");
    out.emplace_back(ps::clamped_int_arg(x, "share x-coordinate"), ps::bytes_arg(share, "share bytes"));
  }
  return out;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on a buffer that is about to
// die. The string keeps its length; only its contents are overwritten.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

PYBIND11_MODULE(share_splitter, m) {
  vt::bind::install_common(m);
  py::options options;
  // The functions take *args and **kwargs, which is all a generated signature would show. Each
  // docstring opens with its own signature line instead.
  options.disable_function_signatures();
  m.doc() = "Shamir threshold secret sharing over GF(2^8), one byte at a time.";

  py::list exp, log;
  // The lists are copies, so Python code that changes _EXP or _LOG does not touch the C++ tables.
  for (std::uint8_t v : ss::kExp) exp.append(v);
  for (std::uint8_t v : ss::kLog) log.append(v);
  m.attr("_EXP") = exp;
  m.attr("_LOG") = log;

  m.def(
      "split",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("split", args, kwargs, {{"secret"}, {"n"}, {"k"}});
        // n and k are converted first, so a bad count is reported before the secret is copied into
        // C++ memory.
        const std::int64_t n = ps::clamped_int_arg(v[1], "n");
        const std::int64_t k = ps::clamped_int_arg(v[2], "k");
        std::string secret = ps::bytes_arg(v[0], "secret");
        std::vector<ss::Share> shares;
        try {
          // The lambda touches only C++ values, as code running without the GIL must. The Python
          // list is built after it returns.
          shares = vt::bind::without_gil([&] { return ss::split(secret, n, k); });
        } catch (...) {
          // This copy of the secret is overwritten on the failing path too, and the bare throw
          // passes the same exception on.
          wipe(secret);
          throw;
        }
        wipe(secret);
        py::list out;
        for (auto& [x, bytes] : shares) out.append(py::make_tuple(x, py::bytes(bytes)));
        return out;
      },
      py::doc("split(secret, n, k)\n--\n\n"
              "n shares [(1, bytes), ..., (n, bytes)] of which any k rebuild the secret."));
  m.def(
      "combine",
      [](const py::args& args, const py::kwargs& kwargs) {
        auto v = ps::parse_args("combine", args, kwargs, {{"shares"}});
        const std::vector<ss::Share> shares = shares_arg(v[0]);
        // shares_arg has already turned the Python objects into C++ values, so nothing in this
        // call needs the interpreter.
        std::string secret = vt::bind::without_gil([&] { return ss::combine(shares); });
        py::bytes out(secret);
        // py::bytes made its own copy, so the wipe has to follow it; wiped first, the caller would
        // get the overwritten bytes.
        wipe(secret);
        return out;
      },
      py::doc("combine(shares)\n--\n\n"
              "The secret rebuilt from two or more (x, bytes) shares by interpolation at zero."));

  // Share bytes and coefficients are secret: these read their own arguments too.
  const vt::bind::Signature gmul_sig("_gmul", {{"a"}, {"b"}});
  // The lambda holds its own copy of the signature because it outlives this init function and its
  // locals.
  vt::bind::def_parsed(m, "_gmul", gmul_sig, [gmul_sig](py::args args, py::kwargs kwargs) {
    auto v = gmul_sig.bind(args, kwargs);
    return ss::gmul(element_arg(v[0], "a"), element_arg(v[1], "b"));
  }, "Product in GF(2^8).");
  const vt::bind::Signature gdiv_sig("_gdiv", {{"a"}, {"b"}});
  vt::bind::def_parsed(m, "_gdiv", gdiv_sig, [gdiv_sig](py::args args, py::kwargs kwargs) {
    auto v = gdiv_sig.bind(args, kwargs);
    return ss::gdiv(element_arg(v[0], "a"), element_arg(v[1], "b"));
  }, "Quotient in GF(2^8); b = 0 raises ZeroDivisionError.");
  const vt::bind::Signature poly_sig("_eval_poly", {{"coeffs"}, {"x"}});
  vt::bind::def_parsed(m, "_eval_poly", poly_sig, [poly_sig](py::args args, py::kwargs kwargs) {
    auto v = poly_sig.bind(args, kwargs);
    std::vector<std::uint8_t> c;
    // Coefficients are checked in order, and all of them before x is read. As a worked case, [5,
    // 1] at x = 2 is 5 + 1*2, and since addition in this field is XOR the result is 7.
    for (py::handle item : py::reinterpret_borrow<py::iterable>(v[0])) c.push_back(element_arg(item, "coefficient"));
    return ss::eval_poly(c, element_arg(v[1], "x"));
  }, "The polynomial (lowest degree first) at x, by Horner's rule.");
}
