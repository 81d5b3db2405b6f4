// pursuva.db: the domain product's database module in its least form, as
// the index sync hook calls it: placeholder() and execute(sql, params).
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "taskloom/pursuva_db.hpp"

namespace py = pybind11;
namespace pv = vt::pursuva;

namespace {

// Maps a Python value to a database parameter. There is no boolean alternative, so True is stored
// as 1 and reads back as the int 1. An int beyond 64 bits raises instead of being cut down, and a
// type not listed is a TypeError.
pv::Param param_of(py::handle v) {
  PyObject* p = v.ptr();
  if (p == Py_None) return std::monostate{};
  if (PyBool_Check(p)) return static_cast<std::int64_t>(p == Py_True);
  if (PyLong_Check(p)) return v.cast<std::int64_t>();
  if (PyFloat_Check(p)) return PyFloat_AsDouble(p);
  if (PyUnicode_Check(p)) return vt::bind::utf8_text(v, "parameter");
  if (PyBytes_Check(p) || PyByteArray_Check(p) || PyMemoryView_Check(p)) return pv::Blob{vt::bind::bytes_like(v)};
  throw py::type_error(std::string("type '") + Py_TYPE(p)->tp_name + "' is not supported as a parameter");
}

// The last branch takes whatever is left, which is Blob; a new alternative in Param needs its own
// branch above it.
py::object value_of(const pv::Param& v) {
  return std::visit(
      [](const auto& x) -> py::object {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return py::none();
        else if constexpr (std::is_same_v<T, std::int64_t>) return py::int_(x);
        else if constexpr (std::is_same_v<T, double>) return py::float_(x);
        else if constexpr (std::is_same_v<T, std::string>) return vt::bind::py_text(x);
        else return py::bytes(x.bytes);
      },
      v);
}

}  // namespace

PYBIND11_MODULE(db, m) {
  vt::bind::install_common(m);
  m.doc() = "The domain product's database: embedded SQLite (PURSUVA_DB_PATH).";
  m.def("placeholder", &pv::placeholder, "The positional-parameter marker of the database in use.");
  m.def(
      "execute",
      [](py::handle sql, py::handle params) {
        std::string text = vt::bind::utf8_text(sql, "sql");
        std::vector<pv::Param> values;
        // None means no parameters. Building a list first lets any iterable work, a generator
        // included.
        if (!params.is_none())
          for (py::handle v : py::list(py::reinterpret_borrow<py::object>(params))) values.push_back(param_of(v));
        // Other Python threads can run while this one waits for the connection lock or the
        // database. No Python object may be touched inside, so the parameters are converted before
        // this call and the rows after it.
        auto rows = vt::bind::without_gil([&] { return pv::execute(text, values); });
        py::list out;
        for (const auto& row : rows) {
          py::tuple t(row.size());
          for (std::size_t i = 0; i < row.size(); ++i) t[i] = value_of(row[i]);
          out.append(t);
        }
        return out;
      },
      py::arg("sql"), py::arg("params") = py::tuple(),
      "execute(sql: str, params: Iterable[Any] | None = ()) -> list[tuple[Any, ...]]: "
      "run one statement; its rows as tuples.");
}
