// Reading the host's records by attribute (so a host's own envelope and
// configuration classes work too) into the C++ structs, for the three
// provider bindings. Call with the GIL held.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "core/integrations/email/graph_mail.hpp"
#include "core/integrations/email/mail_relay.hpp"
#include "vt/errors.hpp"

namespace vt::email::bind {

namespace py = pybind11;

// The attribute or None when absent.
inline py::object attr_or_none(py::handle obj, const char* name) {
  return py::getattr(obj, name, py::none());
}

// A text attribute: None or absent is "", a SecretStr gives its plain text.
inline std::string text_attr(py::handle obj, const char* name) {
  py::object v = attr_or_none(obj, name);
  if (v.is_none()) return "";
  if (!PyUnicode_Check(v.ptr()) && py::hasattr(v, "get_secret_value")) v = v.attr("get_secret_value")();
  if (v.is_none()) return "";
  if (!PyUnicode_Check(v.ptr())) v = py::str(v);
  return vt::bind::text_in(v, name);
}

inline bool truthy(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

inline bool flag_attr(py::handle obj, const char* name) {
  py::object v = attr_or_none(obj, name);
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t == 1;
}

inline std::vector<std::string> text_list(py::handle v, const char* what) {
  std::vector<std::string> out;
  if (v.is_none()) return out;
  if (PyUnicode_Check(v.ptr())) throw py::type_error(std::string(what) + " must be a list of addresses, not a str");
  for (py::handle item : py::iter(v)) {
    if (!PyUnicode_Check(item.ptr()))
      throw py::type_error(std::string(what) + " must hold str addresses, not " + Py_TYPE(item.ptr())->tp_name);
    out.push_back(vt::bind::text_in(item, what));
  }
  return out;
}

inline RelaySettings relay_settings(py::handle cfg) {
  RelaySettings s;
  s.host = text_attr(cfg, "host");
  py::object port = attr_or_none(cfg, "port");
  s.port = port.is_none() ? 0 : py::int_(port).cast<int>();
  s.use_tls = flag_attr(cfg, "use_tls");
  s.use_ssl = flag_attr(cfg, "use_ssl");
  s.oauth2_enabled = flag_attr(cfg, "oauth2_enabled");
  s.username = text_attr(cfg, "username");
  s.password = text_attr(cfg, "password");
  s.from_address = text_attr(cfg, "from_address");
  return s;
}

// The content of an attachment map: bytes-like as they are, a str as UTF-8.
inline void read_content(py::handle a, std::string& content, bool& is_text) {
  if (!a.contains("content")) return;
  py::object c = a["content"];
  if (PyUnicode_Check(c.ptr())) {
    content = vt::bind::text_in(c, "content");
    is_text = true;
    return;
  }
  if (PyBytes_Check(c.ptr()) || PyByteArray_Check(c.ptr()) || PyMemoryView_Check(c.ptr())) {
    py::bytes b(py::reinterpret_steal<py::object>(PyBytes_FromObject(c.ptr())));
    content = std::string(b);
    return;
  }
  throw py::type_error(std::string("attachment content must be bytes or str, not ") + Py_TYPE(c.ptr())->tp_name);
}

inline EnvelopeIn envelope_in(py::handle env) {
  EnvelopeIn e;
  e.to = text_list(attr_or_none(env, "to"), "to");
  e.cc = text_list(attr_or_none(env, "cc"), "cc");
  e.bcc = text_list(attr_or_none(env, "bcc"), "bcc");
  e.subject = text_attr(env, "subject");
  e.text_body = text_attr(env, "text_body");
  e.html_body = text_attr(env, "html_body");
  e.reply_to = text_attr(env, "reply_to");
  e.from_address = text_attr(env, "from_address");
  py::object atts = attr_or_none(env, "attachments");
  if (!atts.is_none())
    for (py::handle a : py::iter(atts)) {
      if (!PyMapping_Check(a.ptr())) throw py::type_error("an attachment must be a mapping");
      AttachmentIn in;
      if (a.contains("filename")) {
        py::object f = a["filename"];
        in.filename = f.is_none() ? std::string("None") : vt::bind::text_in(py::str(f), "filename");
      }
      read_content(a, in.content, in.content_is_text);
      if (a.contains("content_b64")) in.content_b64 = truthy(a["content_b64"]);
      if (a.contains("content_type")) {
        py::object t = a["content_type"];
        in.content_type = PyUnicode_Check(t.ptr()) ? std::optional<std::string>(vt::bind::text_in(t, "content_type"))
                                                   : std::nullopt;
      }
      e.attachments.push_back(std::move(in));
    }
  return e;
}

inline int attachment_count(py::handle env) {
  py::object atts = attr_or_none(env, "attachments");
  return atts.is_none() ? 0 : static_cast<int>(py::len(atts));
}

// A SendResult of core.integrations.email.base.
inline py::object send_result(bool success, const std::string& id = {}, const std::string& error = {},
                              bool transient = false) {
  py::object cls = py::module_::import("core.integrations.email.base").attr("SendResult");
  py::dict kw;
  kw["success"] = success;
  if (success) kw["provider_message_id"] = vt::bind::text_out(id);
  if (!success) {
    kw["error_message"] = vt::bind::text_out(error);
    kw["is_transient"] = transient;
  }
  return cls(**kw);
}

inline py::dict health(bool healthy, const std::string& detail) {
  py::dict d;
  d["healthy"] = healthy;
  d["detail"] = vt::bind::text_out(detail);
  return d;
}

// The Python exception pybind11's translators make of a C++ one (GIL held).
[[noreturn]] inline void raise_as_python(std::exception_ptr p) {
  auto& translators = py::detail::get_internals().registered_exception_translators;
  for (auto& translate : translators) {
    try {
      translate(p);
      throw py::error_already_set();
    } catch (py::error_already_set&) {
      throw;
    } catch (...) {
      p = std::current_exception();
    }
  }
  PyErr_SetString(PyExc_SystemError, "an error the bindings do not know");
  throw py::error_already_set();
}

// Runs f; a C++ failure comes out as the Python exception it maps to, so one
// handler sorts both. Interrupts pass as they are.
template <class F>
decltype(auto) python_errors(F&& f) {
  try {
    return f();
  } catch (py::error_already_set&) {
    throw;
  } catch (const std::exception& e) {
    if (vt::is_interrupt(e)) throw;
    raise_as_python(std::current_exception());
  }
}

// str(e) of a Python exception.
inline std::string exc_text(const py::error_already_set& e) { return vt::bind::text_in(py::str(e.value())); }

// Only Exception becomes a failed result; KeyboardInterrupt and SystemExit pass.
inline bool is_exception(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace vt::email::bind
