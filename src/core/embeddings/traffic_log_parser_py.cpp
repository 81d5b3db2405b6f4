// core.embeddings.traffic_log_parser: packet and DNS capture logs adjudicated
// against an egress allowlist, and the verdict as the attestor's probe.
#include <pybind11/pybind11.h>

#include <memory>

#include "bind/gil.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/text.hpp"
#include "bind/annotated.hpp"
#include "core/embeddings/traffic_log_parser.hpp"
#include "core/planning/py_support.hpp"
#include "vt/utf8.hpp"

namespace py = pybind11;
namespace emb = vt::embeddings;
using vt::planning::pyb::factory_marker;
using vt::planning::pyb::fresh_list;

namespace {

// Pairs the Python objects a caller reads back with the C++ allowlist built from them in
// make_allowlist. The core is shared and const, so a parse can hold its own reference and use it
// while the GIL is released.
struct Allowlist {
  py::object cidrs, dns_suffixes, allow_loopback, allow_private;
  std::shared_ptr<const emb::EgressAllowlist> core;
};

// Holds whatever Python objects it was built with or later assigned, unconverted; to_probe
// therefore tests the counts by Python truth, not as integers.
struct Verdict {
  py::object clean, offending_destinations, offending_dns, inspected_packets, inspected_queries, detail,
      unclassified_lines;
};

// PyObject_IsTrue runs the object's own truth test, which may raise: -1 means a Python error is
// already set, and it is passed on unchanged.
bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// Entries that are not str can name no network or suffix.
std::vector<std::string> texts_of(py::handle tuple) {
  std::vector<std::string> out;
  for (auto item : tuple)
    if (PyUnicode_Check(item.ptr())) out.push_back(vt::bind::text_in(item));
  return out;
}

Allowlist make_allowlist(py::object cidrs, py::object suffixes, py::object loopback, py::object priv) {
  py::tuple c(cidrs), s(suffixes);
  auto core = std::make_shared<const emb::EgressAllowlist>(texts_of(c), texts_of(s), truth(loopback), truth(priv));
  return Allowlist{c, s, loopback, priv, std::move(core)};
}

py::list str_list(const std::vector<std::string>& items) {
  py::list out;
  for (const auto& s : items) out.append(vt::bind::text_out(s));
  return out;
}

// The reference is borrowed from the Python object and lasts no longer than it does; callers that
// release the GIL copy the shared_ptr instead.
const emb::EgressAllowlist& core_of(py::handle allowlist) {
  // Checked before the cast so that a wrong argument, None included, gives a TypeError naming its
  // type, not pybind11's own cast error.
  if (!py::isinstance<Allowlist>(allowlist))
    throw py::type_error(std::string("allowlist must be an EgressAllowlist, not ") + Py_TYPE(allowlist.ptr())->tp_name);
  return *allowlist.cast<const Allowlist&>().core;
}

// Creates Python objects, so it must run with the GIL held, after the parse has returned.
Verdict to_verdict(const emb::CaptureVerdict& v) {
  py::list unclassified;
  for (auto n : v.unclassified_lines) unclassified.append(py::int_(n));
  return Verdict{py::bool_(v.clean), str_list(v.offending_destinations), str_list(v.offending_dns),
                 py::int_(v.inspected_packets), py::int_(v.inspected_queries), vt::bind::text_out(v.detail),
                 unclassified};
}

// The second argument is the parameter name for the message: an int passed as line gives "line
// must be str, not int".
void require_str(py::handle obj, const char* what) {
  if (!PyUnicode_Check(obj.ptr()))
    throw py::type_error(std::string(what) + " must be str, not " + Py_TYPE(obj.ptr())->tp_name);
}

// The whole file as bytes, read by Python's io so every failure is the
// OSError subclass a host expects; strict UTF-8, or the codec's own error.
py::bytes read_utf8(py::handle path) {
  // Through call_python: reading releases the GIL, and a daemon thread ended
  // there at interpreter exit must be parked, not unwound through this frame.
  py::object fspath = py::module_::import("os").attr("fspath")(path);
  py::object f = vt::bind::call_python(py::module_::import("io").attr("open"), py::make_tuple(fspath, "rb"));
  py::object data;
  // The file is closed on both paths: here before the read error is rethrown, and below once the
  // read has succeeded.
  try {
    data = vt::bind::call_python(f.attr("read"), py::tuple());
  } catch (...) {
    vt::bind::call_python(f.attr("close"), py::tuple());
    throw;
  }
  vt::bind::call_python(f.attr("close"), py::tuple());
  py::bytes b(data);
  std::string_view view(PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
  // The view points into b, which this frame keeps alive and whose bytes cannot change, so the
  // check can run without the GIL and without a copy.
  const bool ok = vt::bind::without_gil([&] { return vt::text::is_valid_utf8(view); });
  if (!ok) b.attr("decode")("utf-8");  // raises UnicodeDecodeError with the real position
  return b;
}

// Copies nothing: the view is valid only while the bytes object lives. It reads the object's
// fields without touching its reference count, which lets parse_capture_files call it with the GIL
// released.
std::string_view view_of(const py::bytes& b) {
  return {PyBytes_AS_STRING(b.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()))};
}

}  // namespace

PYBIND11_MODULE(traffic_log_parser, m) {
  vt::bind::install_common(m);
  m.doc() = "Deterministic packet/DNS capture-log parser behind the zero-egress attestation.";

  const auto& pats = emb::capture_patterns();  // compiled at import
  py::object re = py::module_::import("re");
  m.attr("_HOST") = py::str(std::string(emb::kHostPattern));
  // The first four characters of this pattern's text are cut off and case-insensitivity is passed
  // as a flag instead, while the other two patterns go over whole. A change to how the C++ pattern
  // begins must keep this offset in step.
  m.attr("_OUT_RE") = re.attr("compile")(py::str(pats.out.pattern().substr(4)), re.attr("IGNORECASE"));
  m.attr("_TCPDUMP_RE") = re.attr("compile")(py::str(pats.tcpdump.pattern()));
  m.attr("_DNS_QUERY_RE") = re.attr("compile")(py::str(pats.dns.pattern()));
  m.attr("logger") = py::module_::import("logging").attr("getLogger")("core.embeddings.traffic_log_parser");

  py::class_<Allowlist> al(m, "EgressAllowlist", "The internal-only destinations a secure deployment may reach.");
  al.def(py::init(&make_allowlist), py::arg("cidrs") = py::tuple(), py::arg("dns_suffixes") = py::tuple(),
         py::arg("allow_loopback") = true, py::arg("allow_private") = false);
  // Frozen because the core is derived from these fields once, at construction: a field assigned
  // later would no longer match what permits_ip and permits_host answer from.
  vt::bind::def_record(al, {.frozen = true}, vt::bind::field("cidrs", &Allowlist::cidrs),
                       vt::bind::field("dns_suffixes", &Allowlist::dns_suffixes),
                       vt::bind::field("allow_loopback", &Allowlist::allow_loopback),
                       vt::bind::field("allow_private", &Allowlist::allow_private));
  al.def(
      "permits_ip",
      [](const Allowlist& a, vt::bind::As<"str"> ip_text) {
        // A value that is not a str is simply not permitted; no error is raised, unlike the type
        // checks in parse_capture.
        if (!PyUnicode_Check(ip_text.ptr())) return false;
        return a.core->permits_ip(vt::bind::text_in(ip_text));
      },
      py::arg("ip_text"), "Whether an outbound flow may go to this address.");
  al.def(
      "permits_host",
      [](const Allowlist& a, vt::bind::As<"str"> host) {
        if (!PyUnicode_Check(host.ptr())) return false;
        return a.core->permits_host(vt::bind::text_in(host));
      },
      py::arg("host"), "Whether this DNS name may be queried.");
  al.def(
      "_networks",
      [](const Allowlist& a) {
        // The entries that parse, as ipaddress networks, in a new list.
        py::object ip_network = py::module_::import("ipaddress").attr("ip_network");
        py::list out;
        for (auto entry : a.cidrs) {
          if (!PyUnicode_Check(entry.ptr())) continue;
          // An entry the C++ parser rejects is skipped here, before ip_network gets the chance to
          // raise on it.
          if (!vt::ip::parse_network(vt::bind::text_in(entry))) continue;
          out.append(ip_network(entry, py::arg("strict") = false));
        }
        return out;
      },
      "The parseable networks of cidrs, in order.");

  py::class_<Verdict> verdict(m, "CaptureVerdict",
                              "The adjudicated result of one capture. ``clean`` iff no prohibited egress.");
  // Python default values are made once, when the method is defined, so a real list as default
  // would be shared by every verdict that omits it. The marker stands there instead, and each list
  // argument goes through fresh_list.
  verdict.def(py::init([](py::object clean, py::object dst, py::object dns, py::object pk, py::object q,
                          py::object detail, py::object unclassified) {
                return Verdict{clean, fresh_list(dst), fresh_list(dns), pk, q, detail, fresh_list(unclassified)};
              }),
              py::arg("clean"), py::arg_v("offending_destinations", factory_marker(), "<factory>"),
              py::arg_v("offending_dns", factory_marker(), "<factory>"), py::arg("inspected_packets") = 0,
              py::arg("inspected_queries") = 0, py::arg("detail") = "",
              py::arg_v("unclassified_lines", factory_marker(), "<factory>"));
  vt::bind::def_record(verdict, {.frozen = false}, vt::bind::field("clean", &Verdict::clean),
                       vt::bind::field("offending_destinations", &Verdict::offending_destinations),
                       vt::bind::field("offending_dns", &Verdict::offending_dns),
                       vt::bind::field("inspected_packets", &Verdict::inspected_packets),
                       vt::bind::field("inspected_queries", &Verdict::inspected_queries),
                       vt::bind::field("detail", &Verdict::detail),
                       vt::bind::field("unclassified_lines", &Verdict::unclassified_lines));
  verdict.def(
      "to_probe",
      [](const Verdict& v) -> vt::bind::As<"Callable[[], bool]"> {
        // A capture that inspected nothing is no evidence: its probe answers
        // False, so the network-deny check fails closed.
        const bool evidence = truth(v.inspected_packets) || truth(v.inspected_queries);
        // Either count is enough: 0 packets and 3 queries answer with the clean flag, while 0 and
        // 0 answer False even when clean is True.
        py::object answer = evidence ? v.clean : py::object(py::bool_(false));
        // The answer is captured by value, so the probe holds its own reference: it outlives the
        // verdict, and assigning to clean afterwards does not change what it returns.
        return py::cpp_function([answer]() { return answer; }, py::name("egress_denied_probe"));
      },
      "The attestor's egress probe: the clean flag as it is now (False when nothing was inspected).");

  m.def(
      "_is_meaningful",
      [](vt::bind::As<"str"> line) {
        require_str(line, "line");
        return emb::is_meaningful(vt::bind::text_in(line));
      },
      py::arg("line"));
  m.def(
      "_strip_brackets",
      [](vt::bind::As<"str"> host) {
        require_str(host, "host");
        // Kept in a named string because strip_brackets returns a view, and the characters must
        // still exist when text_out reads them.
        const std::string h = vt::bind::text_in(host);
        return vt::bind::text_out(emb::strip_brackets(h));
      },
      py::arg("host"));

  // Made after the Allowlist class is registered, which the cast needs, and before the two
  // functions below, whose default arguments are evaluated as they are defined. Both share this
  // one object.
  py::object default_allowlist = py::cast(make_allowlist(py::tuple(), py::tuple(), py::bool_(true), py::bool_(false)));
  m.attr("_DEFAULT_ALLOWLIST") = default_allowlist;

  m.def(
      "parse_capture",
      [](vt::bind::As<"str"> packet_log, vt::bind::As<"str"> dns_log, py::handle allowlist) -> Verdict {
        require_str(packet_log, "packet_log");
        require_str(dns_log, "dns_log");
        // Called only for its type check; the result is dropped.
        core_of(allowlist);
        // A reference of its own keeps the core alive through the parse, whatever other threads do
        // with the Python allowlist while the GIL is released.
        auto keep = allowlist.cast<const Allowlist&>().core;
        const auto& core = *keep;
        // Both texts are taken out of their Python objects while the GIL is still held, so the
        // parse below touches only C++ data.
        std::string p = vt::bind::text_in(packet_log), d = vt::bind::text_in(dns_log);
        auto v = vt::bind::without_gil([&] { return emb::parse_capture(p, d, core); });
        return to_verdict(v);
      },
      py::arg("packet_log"), py::arg("dns_log") = "", py::arg("allowlist") = default_allowlist,
      "Adjudicate a packet log and a DNS log against the allowlist.");
  m.def(
      "parse_capture_files",
      [](py::handle packets_path, py::handle dns_path, py::handle allowlist) -> Verdict {
        // The allowlist is checked before either file is opened, so a wrong type is reported
        // without any reading.
        core_of(allowlist);
        auto keep = allowlist.cast<const Allowlist&>().core;
        py::bytes packets = read_utf8(packets_path);
        py::bytes dns("");
        // None and a str of length zero both mean there is no DNS log. Anything else, a path
        // object included, goes to read_utf8 and fails there if it cannot be read.
        const bool has_dns = !dns_path.is_none() && !(PyUnicode_Check(dns_path.ptr()) && PyUnicode_GetLength(dns_path.ptr()) == 0);
        if (has_dns) dns = read_utf8(dns_path);
        // The parser works directly on the bytes of the files, uncopied; packets and dns stay in
        // this frame until it returns.
        auto v = vt::bind::without_gil([&] { return emb::parse_capture(view_of(packets), view_of(dns), *keep); });
        return to_verdict(v);
      },
      py::arg("packets_path"), py::arg("dns_path") = py::none(), py::arg("allowlist") = default_allowlist,
      "Read both capture files (strict UTF-8) and adjudicate them.");
}
