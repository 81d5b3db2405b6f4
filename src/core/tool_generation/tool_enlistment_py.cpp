// core.tool_generation.tool_enlistment: tool records lying as JSON files in a
// directory become registered tools, each persisted in a private file store
// (0700, files 0600, written atomically) that rehydrate() registers again at
// process start. A record is enlisted only when its code passes the
// hardening scan and matches the code_sha256 it carries (required of store
// files); otherwise it is skipped with a WARNING naming the file and the
// reasons, never the code. A store file of the wrong shape or encoding (not
// an object, code that is not UTF-8 text, ...) is skipped the same way, and
// the files after it are still restored.
//
//   enl = ToolEnlistment(registry, "/var/lib/app/tools", executor=ToolExecutor("sandbox_isolated"))
//   enl.register_all("incoming/")     # [RegistrationEvent, ...]
//   enl.rehydrate()
#include <pybind11/pybind11.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/tool_generation/manifest.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"
#include "vt/json.hpp"
#include "vt/log.hpp"

namespace py = pybind11;

namespace {

const vt::log::Logger& logger() {
  static const vt::log::Logger l("core.tool_generation.tool_enlistment");
  return l;
}

struct ToolEnlistment {
  py::object tool_registry, store, executor, on_event;
  py::set seen;
};

py::module_ os_path() { return py::module_::import("os.path"); }

// Far above any tool record; a file past it is not one.
constexpr off_t kMaxRecordBytes = 8 << 20;

// The text of a record file, or "" with `why` set: only a regular file is
// read (a FIFO would block the sweep, a link to a device never end), and
// only up to the cap.
std::string read_record(const std::string& file, std::string& why) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    why = errno == ELOOP ? "a symbolic link" : std::strerror(errno);
    return {};
  }
  struct stat st;
  std::string text;
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_size > kMaxRecordBytes) {
    why = "larger than " + std::to_string(kMaxRecordBytes >> 20) + " MiB";
  } else {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        why = std::strerror(errno);
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > static_cast<std::size_t>(kMaxRecordBytes)) {
        why = "larger than " + std::to_string(kMaxRecordBytes >> 20) + " MiB";
        break;
      }
    }
  }
  ::close(fd);
  if (!why.empty()) text.clear();
  return text;
}

// (path, record) of every readable *.json directly in `directory`, by path.
py::list sweep_with_paths(py::object directory) {
  py::list out;
  py::module_ os = py::module_::import("os");
  py::list names = os.attr("listdir")(directory);
  py::list paths;
  for (py::handle n : names) {
    std::string name = vt::bind::str_text(py::str(n));
    if (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0)
      paths.append(os_path().attr("join")(directory, n));
  }
  paths.attr("sort")();
  for (py::handle p : paths) {
    try {
      std::string file = vt::bind::str_text(os.attr("fsdecode")(p));
      std::string why;
      std::string text = vt::bind::without_gil([&] { return read_record(file, why); });
      if (!why.empty()) {
        logger().warning("skipping unreadable tool record %s: %s", vt::bind::str_text(py::str(p)), why);
        continue;
      }
      py::object record = py::module_::import("json").attr("loads")(py::bytes(text).attr("decode")("utf-8"));
      out.append(py::make_tuple(p, record));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger().warning("skipping unreadable tool record %s", vt::bind::str_text(py::str(p)));
    } catch (const vt::Error&) {
      logger().warning("skipping unreadable tool record %s", vt::bind::str_text(py::str(p)));
    }
  }
  return out;
}

py::dict introspect(py::object record) {
  py::object get = record.attr("get");
  py::object spec = get("spec", py::none());
  if (spec.is_none()) spec = py::dict();
  py::object name = get("name", py::none());
  if (!vt::bind::truthy(name)) name = spec.attr("get")("name", py::none());
  py::object description = get("description", py::none());
  if (!vt::bind::truthy(description)) description = spec.attr("get")("description", py::none());
  py::dict meta;
  meta["name"] = name;
  meta["description"] = description;
  meta["code"] = get("code", "");
  return meta;
}

void add_names(py::set& known, py::object collection) {
  if (!vt::bind::truthy(collection)) return;
  if (vt::bind::is_mapping(collection)) collection = collection.attr("keys")();
  for (py::handle n : collection) known.add(n);
}

py::object unique_name(const ToolEnlistment& self, py::object name) {
  py::set known;
  for (py::handle n : self.seen) known.add(n);
  add_names(known, py::getattr(self.tool_registry, "tools", py::none()));
  add_names(known, py::getattr(self.tool_registry, "_tools", py::none()));
  if (!known.contains(name)) return name;
  // A tool name has at most 64 characters: a suffix that would pass that
  // shortens the stem, or the stored tool would be refused at the next start.
  constexpr Py_ssize_t kMaxName = 64;
  py::str stem = py::str(name);
  for (long long i = 2;; ++i) {
    py::str suffix("_" + std::to_string(i));
    py::object base = stem;
    if (py::len(stem) + py::len(suffix) > static_cast<std::size_t>(kMaxName))
      base = stem[py::slice(0, kMaxName - static_cast<Py_ssize_t>(py::len(suffix)), 1)];
    py::object cand = base + suffix;
    if (!known.contains(cand)) return cand;
  }
}

py::object to_generated(py::dict meta) {
  py::module_ models = py::module_::import("core.tool_generation.models");
  py::object name = meta["name"];
  py::object spec = models.attr("ToolSpec")(py::arg("name") = name, py::arg("description") = meta["description"]);
  py::object code = meta["code"];
  if (!vt::bind::truthy(code))
    code = py::str("def ") + py::str(name) + py::str("(input: dict) -> dict:\n    return {}\n");
  py::object manifest = py::module_::import("core.tool_generation.codegen.packaging").attr("build_manifest")(spec, code);
  return models.attr("GeneratedTool")(py::arg("spec") = spec, py::arg("code") = code, py::arg("manifest") = manifest);
}

void persist(const ToolEnlistment& self, py::object generated) {
  py::object spec = generated.attr("spec");
  py::object name = spec.attr("name");
  py::module_ path = os_path();
  py::object target = path.attr("realpath")(path.attr("join")(self.store, py::str(name) + py::str(".json")));
  py::object root = path.attr("realpath")(self.store);
  py::object inside = path.attr("commonpath")(py::make_tuple(root, target)).equal(root) &&
                              !target.equal(root)
                          ? py::bool_(true)
                          : py::bool_(false);
  if (!inside.cast<bool>()) throw py::value_error("illegal store path for tool '" + vt::bind::str_text(name) + "'");
  py::dict doc;
  doc["name"] = name;
  doc["description"] = spec.attr("description");
  doc["code"] = generated.attr("code");
  doc["manifest"] = generated.attr("manifest");
  std::string text = vt::toolgen::store_text(vt::bind::to_json(doc));
  std::string file = vt::bind::str_text(py::module_::import("os").attr("fsdecode")(target));
  vt::bind::without_gil([&] { vt::fileio::atomic_write(file, text, 0600, true); });
}

// Why a record's code may not be enlisted, or "" when it may.
std::string code_refusal(py::object record, py::object code, bool require_digest) {
  py::object scan = py::module_::import("core.tool_generation.codegen.code_hardening").attr("scan");
  py::object result = scan(code);
  if (!vt::bind::truthy(result.attr("ok"))) {
    std::string rules;
    for (py::handle v : result.attr("violations")) {
      if (!rules.empty()) rules += ", ";
      rules += vt::bind::str_text(v.attr("rule_id"));
    }
    return "code fails the hardening scan (" + rules + ")";
  }
  py::object stored = py::none();
  if (vt::bind::is_mapping(record)) {
    py::object manifest = record.attr("get")("manifest", py::none());
    if (vt::bind::is_mapping(manifest)) stored = manifest.attr("get")("code_sha256", py::none());
  }
  if (stored.is_none()) return require_digest ? "no code_sha256 to check the code against" : "";
  py::bytes data = code.attr("encode")("utf-8");
  if (!PyUnicode_Check(stored.ptr()) || vt::bind::str_text(stored) != vt::digest::sha256_hex(std::string(data)))
    return "code does not match its code_sha256";
  return "";
}

// Why a store file's record is not of the shape the store writes (an
// object with text name, description and code, UTF-8 throughout, object
// spec and manifest), or "". Names only the member, never its value.
std::string store_shape_refusal(py::handle record) {
  if (!PyDict_Check(record.ptr())) return "record is not a JSON object";
  auto text_ok = [](PyObject* v) {
    if (PyUnicode_AsUTF8AndSize(v, nullptr)) return true;
    PyErr_Clear();
    return false;
  };
  PyObject* code = PyDict_GetItemString(record.ptr(), "code");  // borrowed
  if (!code || !PyUnicode_Check(code)) return "code is not text";
  if (!text_ok(code)) return "code is not valid UTF-8 text";
  for (const char* key : {"name", "description"}) {
    PyObject* v = PyDict_GetItemString(record.ptr(), key);
    if (!v || v == Py_None) continue;
    if (!PyUnicode_Check(v)) return std::string(key) + " is not text";
    if (!text_ok(v)) return std::string(key) + " is not valid UTF-8 text";
  }
  for (const char* key : {"spec", "manifest"}) {
    PyObject* v = PyDict_GetItemString(record.ptr(), key);
    if (v && v != Py_None && !PyDict_Check(v)) return std::string(key) + " is not a JSON object";
  }
  return "";
}

py::list register_all(ToolEnlistment& self, py::object directory, bool require_digest) {
  py::object name_re = py::module_::import("core.tool_generation.models").attr("_TOOL_NAME_RE");
  py::object do_register = py::module_::import("core.tool_generation.registration").attr("register");
  py::list events;
  for (py::handle item : sweep_with_paths(directory)) {
    auto pair = py::reinterpret_borrow<py::tuple>(item);
    py::object path = pair[0], record = pair[1];
    // The store is ours: one damaged file is skipped, like a tampered one,
    // and the tools after it still come back.
    if (require_digest) {
      std::string why = store_shape_refusal(record);
      if (!why.empty()) {
        logger().warning("skipping tool record %s: %s", vt::bind::str_text(py::str(path)), why);
        continue;
      }
    }
    py::dict meta = introspect(record);
    py::object name = meta["name"];
    py::object tested = vt::bind::truthy(name) ? name : py::str("");
    if (!PyUnicode_Check(tested.ptr()) || name_re.attr("match")(tested).is_none()) {
      logger().warning("skipping tool record with unsafe/invalid name %s", vt::bind::str_text(py::repr(name)));
      continue;
    }
    name = unique_name(self, name);
    meta["name"] = name;
    if (!vt::bind::truthy(meta["description"])) meta["description"] = py::str("Auto-registered tool ") + py::str(name);
    py::object generated;
    std::string why;
    try {
      generated = to_generated(meta);
      why = code_refusal(record, generated.attr("code"), require_digest);
    } catch (py::error_already_set& e) {
      if (!require_digest || !e.matches(PyExc_Exception)) throw;
      // The type only: a message may quote the record.
      why = "record of the wrong shape (" + vt::bind::str_text(py::str(e.type().attr("__name__"))) + ")";
    }
    if (!why.empty()) {
      logger().warning("skipping tool record %s: %s", vt::bind::str_text(py::str(path)), why);
      continue;
    }
    // A hostile field (a lone surrogate, ...) the checks above let through
    // skips this record, not the ones after it.
    py::object event;
    try {
      event = do_register(generated, self.tool_registry, py::arg("executor") = self.executor,
                          py::arg("on_event") = self.on_event);
      persist(self, generated);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      logger().warning("skipping tool record %s: not registrable (%s)", vt::bind::str_text(py::str(path)),
                       vt::bind::str_text(py::str(e.type().attr("__name__"))));
      continue;
    } catch (const vt::Error& e) {
      logger().warning("skipping tool record %s: not registrable (%s)", vt::bind::str_text(py::str(path)), e.what());
      continue;
    }
    self.seen.add(name);
    events.append(event);
  }
  return events;
}

}  // namespace

PYBIND11_MODULE(tool_enlistment, m) {
  vt::bind::install_common(m);
  m.doc() = "Enlistment of generated-tool records from a directory, with a file store rehydrated at start.";
  py::module_::import("core.tool_generation.codegen.packaging");
  py::module_::import("core.tool_generation.registration");
  py::module_::import("core.tool_generation.codegen.code_hardening");

  py::class_<ToolEnlistment>(m, "ToolEnlistment", "Registers tool records from directories and keeps them in a store.")
      .def(py::init([](py::object registry, py::object store_dir, py::object executor, py::object on_event) {
             std::string dir = vt::bind::str_text(py::module_::import("os").attr("fsdecode")(store_dir));
             std::error_code ec;
             vt::fileio::create_private_directories(dir, ec);
             if (ec) throw vt::OSError("cannot create the tool store " + dir + ": " + ec.message());
             return ToolEnlistment{registry, store_dir, executor, on_event, py::set()};
           }),
           py::arg("tool_registry"), py::arg("store_dir"), py::arg("executor") = py::none(),
           py::arg("on_event") = py::none())
      .def_readonly("tool_registry", &ToolEnlistment::tool_registry)
      .def_readonly("store", &ToolEnlistment::store)
      .def_readonly("executor", &ToolEnlistment::executor)
      .def_readonly("on_event", &ToolEnlistment::on_event)
      .def_readonly("_seen", &ToolEnlistment::seen)
      .def(
          "sweep",
          [](ToolEnlistment&, py::object directory) {
            py::list out;
            for (py::handle item : sweep_with_paths(directory)) out.append(py::reinterpret_borrow<py::tuple>(item)[1]);
            return out;
          },
          py::arg("directory"), "The parsed records of the directory's *.json files, by file name.")
      .def_static("introspect", &introspect, py::arg("record"), "The record's name, description and code.")
      .def("_unique_name", &unique_name, py::arg("name"))
      .def("_to_generated", [](ToolEnlistment&, py::dict meta) { return to_generated(meta); }, py::arg("meta"))
      .def("_persist", &persist, py::arg("generated"))
      .def(
          "register_all", [](ToolEnlistment& self, py::object directory) { return register_all(self, directory, false); },
          py::arg("directory"), "Enlist every acceptable record of the directory; the events in order.")
      .def(
          "rehydrate", [](ToolEnlistment& self) { return register_all(self, self.store, true); },
          "Register every stored tool again (its code checked against its stored digest).");
}
