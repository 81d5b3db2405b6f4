// core.aws.cloud_secret_store: CloudSecretStore, one JSON secret of AWS
// Secrets Manager, read (SecretString or SecretBinary) and replaced
// (UpdateSecret), with the database and AWS credential shapes read out of it.
// The signed requests are vt::connections::SecretsManagerClient.
#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/annotated.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "core/integrations/aws_secret_store.hpp"
#include "vt/base64.hpp"
#include "vt/pyrepr.hpp"

namespace py = pybind11;
namespace cn = vt::connections;

namespace {

// The module's logger attribute and the warning in get_secret both use this name, so Python code
// that configures one configures the other.
constexpr const char* kLogger = "core.aws.cloud_secret_store";

// Python truth of an object. PyObject_IsTrue gives -1 with a Python error set when __bool__ or
// __len__ raises; that error is passed on here, since -1 would otherwise pass for an answer.
bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

// Both names stay Python objects, so the properties hand them back as they are, and str() is
// applied only where a request needs text. The client is built once from the region, which is why
// region_name has no setter: a change would not reach the client.
struct Store {
  py::object secret_name;
  py::object region_name;
  std::shared_ptr<cn::SecretsManagerClient> client;
};

// Invalid JSON raises Python's own error, which get_secret lets through; it is not turned into
// None.
py::object json_loads(py::handle v) { return py::module_::import("json").attr("loads")(v); }

// GetSecretValue: the parsed value, or None after a service refusal.
py::object get_secret(Store& s) {
  // Converted while the GIL is still held. The block below runs without it and may touch only C++
  // values such as name and reply.
  const std::string name = vt::bind::text_in(py::str(s.secret_name), "secret_name");
  vt::json::Value reply;
  try {
    // Other Python threads run during the request. The release ends with the try scope, also when
    // call throws, so the handler holds the GIL again before it uses the logging module.
    vt::bind::GilRelease release;
    reply = s.client->call("GetSecretValue", vt::json::Value{{"SecretId", name}});
  } catch (const cn::AwsClientError& e) {
    // Only AwsClientError becomes None; other exceptions reach the caller. The arguments go to the
    // logger separately, so it does the formatting.
    py::module_::import("logging").attr("getLogger")(kLogger).attr("warning")(
        "Error fetching secret '%s': %s", s.secret_name, vt::bind::text_out(e.what()));
    return py::none();
  }
  // SecretString wins when the reply carries both fields.
  if (reply.is_object() && reply.contains("SecretString")) return json_loads(vt::bind::to_py(reply["SecretString"]));
  if (!reply.is_object() || !reply.contains("SecretBinary")) throw py::key_error("SecretBinary");
  // The JSON protocol carries the bytes as base64; json.loads finds UTF-8,
  // -16 or -32 (with or without a byte-order mark) from the first bytes.
  const vt::json::Value& blob = reply["SecretBinary"];
  if (!blob.is_string())  // a misbehaving service: say so, not the JSON library's own text
    throw py::type_error(std::string("SecretBinary must be base64 text, not ") + vt::py::type_name(blob));
  const std::string raw = vt::base64::decode_strict(blob.get<std::string>());
  return json_loads(py::bytes(raw));
}

// Shared by both credential getters. The result holds every requested key, with None for those the
// secret lacks: {"username": "a"} gives username "a" and None for the other four database keys. An
// empty document such as {} returns None, just like a refused request, so callers cannot tell the
// two apart.
py::object credentials(Store& s, std::initializer_list<const char*> keys, bool region_fallback) {
  py::object secret = get_secret(s);
  if (secret.is_none() || !truthy(secret)) return py::none();
  py::dict out;
  for (const char* k : keys) {
    py::object v = secret.attr("get")(k);
    // The test is for presence, not value: an AWS_REGION stored as null or "" is kept, and only a
    // missing key takes the store's region.
    if (region_fallback && std::string(k) == "AWS_REGION" && !py::bool_(secret.attr("__contains__")(k)))
      v = s.region_name;
    out[k] = v;
  }
  return out;
}

void print_line(const std::string& text) {
  // sys.stdout is looked up on each call, so output follows a stream replaced after import.
  py::print(vt::bind::text_out(text), py::arg("file") = py::module_::import("sys").attr("stdout"));
}

}  // namespace

PYBIND11_MODULE(cloud_secret_store, m) {
  vt::bind::install_common(m);
  m.doc() = "One JSON secret of AWS Secrets Manager: read, replace, and the credential shapes read out of it.";
  // Imported for its effect alone: if core.config cannot load, importing this module fails at once
  // instead of the first constructor call that needs a region.
  py::module_::import("core.config");
  m.attr("logger") = py::module_::import("logging").attr("getLogger")(kLogger);

  py::class_<Store, std::shared_ptr<Store>> cls(m, "CloudSecretStore", py::dynamic_attr(),
                                                "A client for one named secret whose value is a JSON document.");
  cls.def(py::init([](vt::bind::As<"str"> secret_name, vt::bind::As<"Optional[str]"> region_name) {
            auto s = std::make_shared<Store>();
            s->secret_name = secret_name;
            // None and "" both fall back to the configured region. It is read once, at
            // construction, so a later configuration change does not move an existing store.
            if (region_name.is_none() || !truthy(region_name))
              region_name = py::module_::import("core.config").attr("get_module_config_or_load")().attr("aws").attr("region");
            s->region_name = region_name;
            std::optional<std::string> region;
            // The configured region may itself be None; the client then receives an empty optional
            // rather than the text "None".
            if (!region_name.is_none()) region = vt::bind::text_in(py::str(region_name), "region_name");
            s->client = std::make_shared<cn::SecretsManagerClient>(region);
            return s;
          }),
          py::arg("secret_name"), py::arg("region_name") = py::none());
  cls.def_property_readonly("secret_name", [](Store& s) { return s.secret_name; });
  cls.def_property_readonly("region_name", [](Store& s) { return s.region_name; });
  cls.def_property_readonly("endpoint", [](Store& s) { return s.client->endpoint(); },
                            "The Secrets Manager endpoint the client calls.");
  cls.def("get_secret", &get_secret, "The secret's JSON value, or None when the service refused.");
  cls.def(
      "store_secret",
      [](Store& s, vt::bind::As<"dict[str, Any]"> secret_value) {
        const std::string text = vt::bind::dumps(secret_value);  // fails before any request
        const std::string name = vt::bind::text_in(py::str(s.secret_name), "secret_name");
        vt::json::Value reply;
        // Same GIL pattern as get_secret, but a refusal is printed to stdout and reported as False
        // instead of being logged.
        try {
          vt::bind::GilRelease release;
          reply = s.client->call("UpdateSecret", vt::json::Value{{"SecretId", name}, {"SecretString", text}});
        } catch (const cn::AwsClientError& e) {
          print_line(std::string("Error storing secret: ") + e.what());
          return false;
        }
        // A reply without a non-null ARN also counts as failure, and nothing is printed for it.
        return reply.is_object() && reply.contains("ARN") && !reply["ARN"].is_null();
      },
      py::arg("secret_value"), "Replaces the secret's value with the JSON text; True when the service took it.");
  cls.def(
      "get_db_credentials",
      [](Store& s) { return credentials(s, {"username", "password", "host", "port", "dbname"}, false); },
      "username, password, host, port and dbname from the secret, or None.");
  cls.def(
      "get_aws_credentials",
      [](Store& s) {
        return credentials(s,
                           {"AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_REGION",
                            "AWS_S3_BUCKET", "AWS_S3_SSE", "AWS_S3_KMS_KEY_ID"},
                           true);
      },
      "The AWS keys and S3 settings from the secret (AWS_REGION: the store's region when absent), or None.");

  // The demonstration; an extension cannot run under `python -m`.
  py::object store_cls = cls;
  // The lambda keeps its own reference to the class and goes through Python attributes, so methods
  // replaced from Python are the ones called.
  m.def("main", [store_cls]() {
    py::object store = store_cls("aws/rds/tallixdb");
    py::object db = store.attr("get_db_credentials")();
    // Fields missing from the secret do not fail below: their value is None and prints as "None".
    if (!db.is_none()) {
      print_line("Database Credentials:");
      print_line("Username: " + vt::bind::text_in(py::str(db["username"])));
      print_line("Password: <redacted>");
      print_line("Host: " + vt::bind::text_in(py::str(db["host"])));
      print_line("Port: " + vt::bind::text_in(py::str(db["port"])));
      print_line("Database Name: " + vt::bind::text_in(py::str(db["dbname"])));
    } else {
      print_line("Failed to retrieve database credentials.");
    }
    py::object aws = store.attr("get_aws_credentials")();
    if (!aws.is_none()) {
      print_line("AWS Credentials:");
      print_line("AWS Access Key ID: " + vt::bind::text_in(py::str(aws["AWS_ACCESS_KEY_ID"])));
      print_line("AWS Secret Access Key: <redacted>");
      print_line("AWS Region: " + vt::bind::text_in(py::str(aws["AWS_REGION"])));
    } else {
      print_line("Failed to retrieve AWS credentials.");
    }
  }, "The demonstration: reads 'aws/rds/tallixdb' and prints the credentials with the secrets redacted.");
}
