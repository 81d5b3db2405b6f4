// core.aws.env_hydrator: a TOML file or one secret of AWS Secrets Manager
// projected into os.environ, never replacing a variable that is present
// unless asked to. The TOML walk and the value texts are vt::aws_env; this
// file writes os.environ (so Python sees the values and raises its own
// errors for names and values it refuses) and the log lines.
#include <pybind11/pybind11.h>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "core/aws/env_hydrator.hpp"
#include "core/config/toml.hpp"
#include "vt/child_env.hpp"

namespace py = pybind11;

namespace {

// Copies settings into os.environ from a TOML file or an AWS secret and returns a dict of what the
// call set. The TOML path flattens the whole file before it touches the environment, and turns
// read and parse errors into a warning and an empty result. The secret path takes a missing name
// or region from core.config and lets errors reach the caller. Both count a variable as taken when
// its name is present, even if its value is empty.
constexpr const char* kLogger = "core.aws.env_hydrator";

bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

py::object environ() { return py::module_::import("os").attr("environ"); }

py::dict load_env_from_toml(py::handle path, vt::bind::As<"bool"> overwrite_arg, py::object logger) {
  const bool overwrite = truthy(overwrite_arg);
  py::object p = py::module_::import("pathlib").attr("Path")(path);
  py::dict applied;
  // A missing file is silent: no warning, just the empty dict. Errors from Path() or exists() fall
  // outside the try block and reach the caller.
  if (!truthy(p.attr("exists")())) return applied;
  std::vector<std::pair<std::string, std::string>> pairs;
  auto failed = [&](py::object error_text) {
    if (!logger.is_none()) logger.attr("warning")("Failed to read %s: %s", p, error_text);
  };
  try {
    py::bytes data = p.attr("read_bytes")();
    std::string content = data;
    const std::string where = vt::bind::text_in(py::str(p));
    // The file's bytes and the path text are C++ strings by now, so parsing can run without the
    // GIL. The guard ends with the try block, before a handler runs, so failed() holds the GIL
    // again when it logs.
    vt::bind::GilRelease release;
    pairs = vt::aws_env::flatten(vt::config::parse_toml(std::move(content), where));
  } catch (py::error_already_set& e) {
    // KeyboardInterrupt and SystemExit do not derive from Exception, so they pass through instead
    // of becoming a warning.
    if (!e.matches(PyExc_Exception)) throw;
    failed(py::str(e.value()));
    return applied;
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    failed(vt::bind::text_out(e.what()));
    return applied;
  }
  py::object env = environ();
  for (const auto& [name, value] : pairs) {
    py::str k = vt::bind::text_out(name), v = vt::bind::text_out(value);
    // The check sees this loop's own writes too. A top-level a_b = 1 followed by b = 2 in table
    // [a] gives A_B twice: without overwrite 1 stays, with it 2 replaces 1 in both the environment
    // and the result.
    if (!overwrite && truthy(env.attr("__contains__")(k))) continue;
    vt::child_env::withhold(name);  // before it is set: no child may see it from then on
    // os.environ raises for a value it refuses, such as one with an embedded NUL; variables set
    // earlier in the loop then stay set.
    env[k] = v;
    applied[k] = v;
  }
  if (py::len(applied) && !logger.is_none())
    logger.attr("info")("Loaded %d key(s) from %s into environment", py::len(applied), p);
  return applied;
}

py::dict load_env_from_secret(vt::bind::As<"Optional[str]"> secret_name, vt::bind::As<"Optional[str]"> region_name,
                              vt::bind::As<"bool"> overwrite_arg) {
  const bool overwrite = truthy(overwrite_arg);
  py::object log = py::module_::import("logging").attr("getLogger")(kLogger);
  py::object config = py::module_::import("core.config").attr("get_module_config_or_load")();
  py::object aws = config.attr("aws");
  py::object name = truthy(secret_name) ? secret_name : aws.attr("config_secret_name");
  log.attr("info")(py::str("AWS CloudSecretStore name: ") + py::str(name));
  py::object region = truthy(region_name) ? region_name : aws.attr("region");
  py::object store = py::module_::import("core.aws.cloud_secret_store").attr("CloudSecretStore")(
      name, py::arg("region_name") = region);
  py::object data = store.attr("get_secret")();
  if (data.is_none() || !truthy(data)) {
    log.attr("warning")(py::str("No secret data found for ") + py::str(name));
    PyErr_SetString(PyExc_SystemError, "No secret data found in AWS CloudSecretStore");
    throw py::error_already_set();
  }
  log.attr("debug")(py::str("Secret data type: ") + py::str(py::type::handle_of(data)));
  py::dict applied;
  py::object env = environ();
  auto unset = [&](const py::str& k) { return !truthy(env.attr("__contains__")(k)); };
  for (py::handle item : data.attr("items")()) {
    py::object key = item[py::int_(0)], value = item[py::int_(1)];
    log.attr("debug")("Key from CloudSecretStore: %s", key);
    py::str k = py::str(key);
    // str(None) would store the text "None"; a null becomes an empty string, so the variable
    // exists but is blank.
    py::str v = value.is_none() ? py::str("") : py::str(value);
    if (overwrite || unset(k)) {
      log.attr("debug")("Applying CloudSecretStore key: %s", k);
      vt::child_env::withhold(vt::bind::text_in(k));
      env[k] = v;
      applied[k] = v;
    } else {
      log.attr("debug")("Key found and not being overwritten: %s", k);
    }
    // The underscore form is decided on its own: db.host may be kept while db_host is still set.
    // If the secret also holds a db_host key, the first of the two in the secret's order wins
    // without overwrite, the last with it. Case is left as it is, unlike the TOML names.
    if (truthy(k.attr("__contains__")("."))) {
      py::str twin = k.attr("replace")(".", "_");
      if (overwrite || unset(twin)) {
        vt::child_env::withhold(vt::bind::text_in(twin));
        env[twin] = v;
        applied[twin] = v;
      }
    }
  }
  log.attr("info")("Applied %d variable(s) from AWS CloudSecretStore '%s'", py::len(applied), name);
  return applied;
}

}  // namespace

PYBIND11_MODULE(env_hydrator, m) {
  vt::bind::install_common(m);
  m.doc() = "Projects a TOML file or one AWS Secrets Manager secret into the process environment.";
  py::module_::import("core.aws.cloud_secret_store");
  py::module_::import("core.config");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kLogger);
  m.def("load_env_from_toml", &load_env_from_toml, py::arg("path"), py::arg("overwrite") = false,
        py::arg("logger") = py::none(),
        "Sets UPPER_JOINED variables from the TOML file's leaves (existing ones kept unless overwrite); returns "
        "what was set. A missing or unreadable file gives {}.");
  m.def("load_env_from_secret", &load_env_from_secret, py::arg("secret_name") = py::none(), py::kw_only(),
        py::arg("region_name") = py::none(), py::arg("overwrite") = false,
        "Sets one variable per key of the secret (and KEY_WITH_UNDERSCORES for dotted keys); returns what was "
        "set. The secret name defaults to aws.config_secret_name (TALLIX_CONFIG_SECRET, else "
        "'tallix/app/config'); a missing region falls to the AWS default resolution. SystemError when the "
        "secret is empty or missing.");
}
