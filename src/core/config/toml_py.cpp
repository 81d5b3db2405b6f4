// core.config.toml: the configuration file search and the TOML reader.
// Paths cross as text; results are pathlib.Path objects and plain dicts
// (dates and times as datetime values).
#include <dlfcn.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cerrno>
#include <optional>
#include <string>

#include "bind/gil.hpp"
#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "core/config/toml.hpp"

namespace py = pybind11;
namespace cfg = vt::config;

namespace {

// The directory of this module's own file: the packaged default sits below it.
std::string module_dir() {
  // dladdr finds the loaded object containing this function's address, which is the extension
  // module itself. If the lookup fails or the name has no slash, the working directory stands in.
  Dl_info info{};
  if (!dladdr(reinterpret_cast<void*>(&module_dir), &info) || !info.dli_fname) return ".";
  std::string file = info.dli_fname;
  auto slash = file.rfind('/');
  return slash == std::string::npos ? "." : file.substr(0, slash);
}

py::object& config_error_class() {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return py::module_::import("taskloom.utils.exceptions").attr("ConfigurationError"); });
}

// Runs for an exception that leaves a bound function. Types without a handler here escape the
// rethrow, and pybind11 then offers them to the next translator.
void translate(std::exception_ptr p) {
  try {
    std::rethrow_exception(p);
  } catch (const cfg::ConfigurationError& e) {
    py::object cls = config_error_class();
    py::object exc = cls(e.what());
    if (!e.parser_error().empty()) {
      // The parser's own error type, as the cause.
      py::object cause = py::module_::import("tomllib").attr("TOMLDecodeError")(e.parser_error());
      // PyException_SetCause takes over the reference, hence the release; keeping it in cause as
      // well would drop it twice.
      PyException_SetCause(exc.ptr(), cause.release().ptr());
    }
    PyErr_SetObject(cls.ptr(), exc.ptr());
  } catch (const cfg::TomlUnicodeError& e) {
    // Python's own decoding raises the UnicodeDecodeError a text read gives.
    py::bytes raw(e.bytes());
    // Without arguments, decode means strict UTF-8. Its failure returns null and leaves the
    // UnicodeDecodeError set, which is the result wanted here.
    PyObject* decoded = PyObject_CallMethod(raw.ptr(), "decode", nullptr);
    if (decoded) {  // not reached: the bytes were found invalid
      Py_DECREF(decoded);
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  } catch (const cfg::FileReadError& e) {
    // OSError(errno, strerror, path): Python picks the subclass (IsADirectoryError, ...).
    errno = e.error_number();
    PyErr_SetFromErrnoWithFilename(PyExc_OSError, e.path().empty() ? nullptr : e.path().c_str());
  }
}

std::string fs_text(py::handle obj) {
  // os.fspath accepts str and path-like objects and raises TypeError for others. It may also
  // return bytes, which the next check turns away.
  py::object text = py::module_::import("os").attr("fspath")(obj);
  if (!PyUnicode_Check(text.ptr())) throw py::type_error("expected a str path, not bytes");
  return text.cast<std::string>();
}

py::object to_py(const cfg::TomlValue& value);

py::dict table_to_py(const cfg::TomlTable& table) {
  py::dict out;
  // Python dicts keep insertion order, so filling this one in sequence carries the document order
  // over.
  for (const auto& [key, value] : table) out[py::str(key)] = to_py(value);
  return out;
}

py::object to_py(const cfg::TomlValue& value) {
  static vt::bind::Lazy<py::object> datetime;
  // The datetime module is imported on first use and kept, so converting a large table does not
  // import it again for each value.
  const py::object& dt = datetime.get([] { return py::module_::import("datetime"); });
  return std::visit(
      [&dt](const auto& v) -> py::object {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return py::str(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return py::bool_(v);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return py::int_(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return py::float_(v);
        } else if constexpr (std::is_same_v<T, cfg::TomlDate>) {
          return dt.attr("date")(v.year, v.month, v.day);
        } else if constexpr (std::is_same_v<T, cfg::TomlTime>) {
          return dt.attr("time")(v.hour, v.minute, v.second, v.microsecond);
        } else if constexpr (std::is_same_v<T, cfg::TomlDateTime>) {
          py::object tz = py::none();
          if (v.offset_minutes) {
            // An offset of 330 minutes gives a timezone of +05:30, and negative offsets work the
            // same way through timedelta. With no offset tz stays None, making the datetime naive.
            tz = *v.offset_minutes == 0
                     ? dt.attr("timezone").attr("utc")
                     : dt.attr("timezone")(dt.attr("timedelta")(py::arg("minutes") = *v.offset_minutes));
          }
          return dt.attr("datetime")(v.date.year, v.date.month, v.date.day, v.time.hour, v.time.minute,
                                     v.time.second, v.time.microsecond, tz);
        } else if constexpr (std::is_same_v<T, cfg::TomlBigInt>) {
          // PyLong_FromString returns a new reference, so it is stolen rather than borrowed, which
          // would leak it.
          return py::reinterpret_steal<py::object>(PyLong_FromString(v.decimal.c_str(), nullptr, 10));
        } else if constexpr (std::is_same_v<T, cfg::TomlArray>) {
          py::list out;
          for (const auto& item : v) out.append(to_py(item));
          return out;
        } else {
          return table_to_py(v);
        }
      },
      value.v);
}

}  // namespace

PYBIND11_MODULE(toml, m) {
  vt::bind::install_common(m);
  m.doc() = "Which TOML file configures the process (resolve_toml_path), and reading one (load_toml).";
  // Imports the exception class while the module loads, so a failing import shows up there and not
  // in the middle of translating another error.
  config_error_class();
  // pybind11 tries the newest translator first, so this one sees the types it handles before those
  // registered earlier.
  py::register_exception_translator(&translate);

  py::object path_cls = py::module_::import("pathlib").attr("Path");
  const std::string packaged_default = module_dir() + "/resources/" + cfg::kPackagedDefaultName;
  m.attr("LEGACY_TOML_FILENAME") = py::str(cfg::kLegacyTomlFilename);
  m.attr("_PACKAGED_CORVEL_DEFAULT") = path_cls(packaged_default);

  m.def(
      "resolve_toml_path",
      [path_cls, packaged_default](py::handle path, const std::string& filename, py::handle packaged,
                                   std::optional<std::string> legacy_filename) -> py::object {
        cfg::ResolveOptions o;
        // None means no explicit path, while an empty string is still passed on as one.
        if (!path.is_none()) o.path = fs_text(path);
        o.filename = filename;
        if (!packaged.is_none()) o.packaged = fs_text(packaged);
        o.legacy_filename = std::move(legacy_filename);
        o.packaged_default = packaged_default;
        // Level 1 is the Python code calling this function, as a Python
        // implementation's stacklevel=2 would name it.
        o.warn = [](const std::string& text) {
          // The search runs with the GIL released, so it has to be taken back before touching the
          // warnings machinery. A nonzero result means the warning was raised as an error; the
          // throw then ends the search without a path.
          vt::bind::with_gil([&] {
            if (PyErr_WarnEx(PyExc_DeprecationWarning, text.c_str(), 1) != 0) throw py::error_already_set();
          });
        };
        std::optional<std::string> hit;
        {
          // Covers only the file system work; the inner scope ends before the Path is built,
          // because that needs the GIL again.
          vt::bind::GilRelease release;
          hit = cfg::resolve_toml_path(o);
        }
        return hit ? path_cls(*hit) : py::none();
      },
      py::arg("path") = py::none(), py::kw_only(), py::arg("filename") = cfg::kDefaultTomlFilename,
      py::arg("packaged") = py::none(), py::arg("legacy_filename") = cfg::kLegacyTomlFilename,
      "The configuration file to use: the explicit path, else the first hit of the working directory, "
      "~/.config/corvel and ~/.config/veltrane, else a legacy file name (with a DeprecationWarning), "
      "else the packaged default; None when nothing is found.");

  m.def(
      "load_toml",
      [](py::handle path) {
        // Taken as a C++ string first, since the Python object must not be used once the GIL is
        // released. The table is plain C++ data for the same reason and becomes a dict only after
        // the scope has closed.
        const std::string text = fs_text(path);
        cfg::TomlTable table;
        {
          vt::bind::GilRelease release;
          table = cfg::load_toml(text);
        }
        return table_to_py(table);
      },
      py::arg("path"), "The document's top-level table, in document order.");
}
