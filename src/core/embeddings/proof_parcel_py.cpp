// core.embeddings.proof_parcel: one zero-egress attestation packaged for
// review (JSON and Markdown), stored so that tampering shows.
#include <pybind11/pybind11.h>

#include <filesystem>
#include <optional>
#include <string>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "bind/text.hpp"
#include "core/embeddings/proof_parcel.hpp"
#include "core/utils/sanitize.hpp"
#include "vt/clock.hpp"

namespace py = pybind11;
namespace parcel = vt::embeddings::parcel;

namespace {

// Assembles an attestation report, a policy and an optional capture into one dictionary, renders
// it as Markdown, and stores or verifies both forms on disk. Building only works in memory;
// persisting takes a bundle, writes its JSON, renders and writes the Markdown, then seals the two,
// since the seal hashes what is on disk. Python objects are handled while the GIL is held, and the
// file work runs without it on plain C++ strings and paths.
const char* const kDash = "\xE2\x80\x94";

bool truth(py::handle v) {
  const int t = PyObject_IsTrue(v.ptr());
  if (t < 0) throw py::error_already_set();
  return t != 0;
}

// The text form: a str unchanged, anything else as str() gives it.
py::str text_form(py::handle v) {
  return PyUnicode_Check(v.ptr()) ? py::reinterpret_borrow<py::str>(v) : py::str(v);
}

// Converts to text before sanitising, so numbers and None are accepted too and come back as str.
py::str sanitized(py::handle v) {
  return vt::bind::text_out(vt::checks::sanitize(vt::bind::text_in(text_form(v))));
}

// The default stands in only for an absent key. A key stored with None returns None, which is why
// callers test for None as well.
py::object get(py::handle mapping, const char* key, py::object dflt = py::none()) {
  return mapping.attr("get")(key, dflt);
}

py::dict policy_summary(py::handle policy) {
  py::list runtimes;
  for (auto r : policy.attr("secure").attr("approved_runtimes")) runtimes.append(r.attr("value"));
  // Sorted so that the output does not depend on the order in which the policy yields its
  // runtimes; the hosts keep the policy's order.
  runtimes.attr("sort")();
  py::dict d;
  d["approved_runtimes"] = runtimes;
  d["approved_hosts"] = py::list(policy.attr("approved_hosts"));
  d["offline_required"] = policy.attr("offline_required");
  d["telemetry_must_be_disabled"] = policy.attr("telemetry_must_be_disabled");
  d["remote_code_must_be_disabled"] = policy.attr("remote_code_must_be_disabled");
  return d;
}

// str.join accepts only str items, so callers must convert others first. The test is on the joined
// text, so an empty list gives the placeholder.
py::str joined_or(py::handle items, const char* empty) {
  py::str j = py::str(", ").attr("join")(items);
  return PyUnicode_GetLength(j.ptr()) == 0 ? py::str(empty) : j;
}

// Works from the bundle mapping alone and reads through get(), so a partly filled bundle still
// renders: an absent plain field prints as None, and an absent list as its placeholder or no rows.
py::str to_markdown(py::handle bundle) {
  py::object attestation = get(bundle, "attestation");
  // A None or empty attestation becomes an empty dictionary, so the lookup of its checks still
  // works and the table has a header but no rows.
  if (attestation.is_none() || !truth(attestation)) attestation = py::dict();
  py::object checks = get(attestation, "checks", py::list());
  py::object summary = get(bundle, "policy_summary", py::dict());
  py::object capture = get(bundle, "capture");

  py::list lines;
  auto add = [&](py::object line) { lines.append(line); };
  auto cat = [](std::initializer_list<py::object> parts) {
    py::list l;
    for (const auto& p : parts) l.append(p);
    return py::str("").attr("join")(l);
  };
  auto s = [](const char* t) { return py::str(t); };
  add(s("# Sealed-network-check attestation \xE2\x80\x94 evidence bundle (#207)"));
  add(s(""));
  add(cat({s("- Bundle version: `"), text_form(get(bundle, "bundle_version")), s("`")}));
  add(cat({s("- Generated: `"), text_form(get(bundle, "generated_at")), s("`")}));
  add(cat({s("- Instance class: `"), text_form(get(bundle, "instance_class")), s("`")}));
  add(cat({s("- **Attestable: `"), text_form(get(bundle, "attestable")), s("`**")}));
  add(s(""));
  add(s("## Policy summary"));
  add(s(""));
  add(cat({s("- Approved runtimes: "), joined_or(get(summary, "approved_runtimes", py::list()), kDash)}));
  add(cat({s("- Approved internal hosts: "), joined_or(get(summary, "approved_hosts", py::list()), kDash)}));
  add(cat({s("- offline_required="), text_form(get(summary, "offline_required")), s(", telemetry_disabled_required="),
           text_form(get(summary, "telemetry_must_be_disabled")), s(", remote_code_disabled_required="),
           text_form(get(summary, "remote_code_must_be_disabled"))}));
  add(s(""));
  add(s("## Checks"));
  add(s(""));
  add(s("| Check | Status | Reason | Detail |"));
  add(s("|---|---|---|---|"));
  // Only the detail goes through sanitized(); the other three cells are printed as str() gives
  // them. An absent detail leaves its cell empty.
  for (auto c : checks)
    add(cat({s("| "), text_form(get(c, "check_id")), s(" | "), text_form(get(c, "status")), s(" | "),
             text_form(get(c, "reason_class")), s(" | "), sanitized(get(c, "detail", py::str(""))), s(" |")}));
  add(s(""));
  add(s("## Packet/DNS capture"));
  add(s(""));
  // An empty capture is treated like None and takes the branch that says none was supplied.
  if (!capture.is_none() && truth(capture)) {
    add(cat({s("- clean="), text_form(get(capture, "clean")), s("; inspected "), text_form(get(capture, "inspected_packets")),
             s(" outbound packet(s), "), text_form(get(capture, "inspected_queries")), s(" DNS query(ies)")}));
    py::object dst = get(capture, "offending_destinations");
    py::object dns = get(capture, "offending_dns");
    // None and an empty list both print as "none"; the empty list stands in because join cannot
    // iterate None.
    add(cat({s("- offending destinations: "), joined_or(truth(dst) ? dst : py::object(py::list()), "none")}));
    add(cat({s("- offending DNS names: "), joined_or(truth(dns) ? dns : py::object(py::list()), "none")}));
    // Shown only when there are some: a capture the parser read whole keeps its lines as they were.
    py::object unread = get(capture, "unclassified_lines");
    if (!unread.is_none() && truth(unread)) {
      py::list numbers;
      // Converted one by one because join rejects integers: 3 and 17 become "3, 17".
      for (auto n : unread) numbers.append(text_form(py::reinterpret_borrow<py::object>(n)));
      add(cat({s("- packet log lines not understood: "), joined_or(numbers, "none")}));
    }
  } else {
    add(s("- No capture supplied \xE2\x80\x94 `network_deny` is blocked, not passed."));
  }
  add(s(""));
  add(s("## Boundary"));
  add(s(""));
  add(text_form(get(bundle, "boundary", py::str(""))));
  add(s(""));
  // The last element is empty, so the text already ends in one newline.
  return py::str("\n").attr("join")(lines);
}

// A directory as the file system will see it; an embedded NUL would cut it
// short, so it is refused as os.makedirs refuses it.
std::filesystem::path dir_of(py::handle out_dir) {
  // os.fspath accepts a str or a path object and raises TypeError for other types such as int, so
  // a number is not silently turned into a directory name.
  py::str given(py::module_::import("os").attr("fspath")(out_dir));
  std::string text(vt::bind::utf8_of(given));
  if (text.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return std::filesystem::path(text);
}

// None means no key was given and yields an empty optional, which seal and verify take as working
// without a signature.
std::optional<std::string> raw_key(py::handle key, const char* what) {
  if (key.is_none()) return std::nullopt;
  // The explicit type test refuses a str, even one of 32 characters. The message carries the
  // type's name and not the value.
  if (!PyBytes_Check(key.ptr()) && !PyByteArray_Check(key.ptr()) && !PyMemoryView_Check(key.ptr()))
    throw py::type_error(std::string(what) + " must be bytes, not " + Py_TYPE(key.ptr())->tp_name);
  std::string k = vt::bind::bytes_like(key);
  if (k.size() != 32) throw py::value_error(std::string(what) + " must be a 32-byte raw Ed25519 key");
  return k;
}

}  // namespace

PYBIND11_MODULE(proof_parcel, m) {
  vt::bind::install_common(m);
  m.doc() = "Evidence bundle of a zero-egress attestation: assembly, Markdown rendering and tamper-evident storage.";

  m.attr("BUNDLE_VERSION") = py::str(std::string(parcel::kBundleVersion));
  m.attr("BOUNDARY") = vt::bind::text_out(parcel::kBoundary);

  m.def("_policy_summary", &policy_summary, py::arg("policy"));
  m.def(
      "build_evidence_bundle",
      [](py::object report, py::object policy, py::object capture, py::object meta) {
        py::dict cleaned;
        // None and an empty mapping both leave cleaned empty. Keys are taken over unchanged and
        // only the values are sanitised, so every value ends up as str: 5 becomes "5".
        if (!meta.is_none() && truth(meta))
          for (auto item : meta.attr("items")()) {
            py::object key = item[py::int_(0)], value = item[py::int_(1)];
            cleaned[key] = sanitized(value);
          }
        py::dict b;
        b["bundle_version"] = py::str(std::string(parcel::kBundleVersion));
        b["generated_at"] = py::str(vt::clock::now_isoformat_utc());
        // Read from the cleaned copy, so a class given in meta is sanitised here as well; the
        // fixed text applies only when the key is absent.
        b["instance_class"] = cleaned.contains("instance_class") ? py::object(cleaned["instance_class"]) : py::str("ziz-lab");
        b["meta"] = cleaned;
        b["policy_summary"] = policy_summary(policy);
        // The report is stored by reference and not copied, so later changes to it show in the
        // bundle until it is written.
        b["attestation"] = report;
        b["capture"] = capture.is_none() ? py::object(py::none()) : capture.attr("as_dict")();
        // Asks keys() first, so a report without the entry counts as not attestable and raises no
        // KeyError. A negative result means the lookup itself failed, and that Python error is
        // passed on.
        const int has = PySequence_Contains(report.attr("keys")().ptr(), py::str("attestable").ptr());
        if (has < 0) throw py::error_already_set();
        // The short circuit keeps the subscript from running when the key is absent; a present
        // value is reduced to a plain bool.
        b["attestable"] = py::bool_(has && truth(report["attestable"]));
        b["boundary"] = vt::bind::text_out(parcel::kBoundary);
        return b;
      },
      py::arg("report"), py::kw_only(), py::arg("policy"), py::arg("capture") = py::none(), py::arg("meta") = py::none(),
      "Assemble the evidence bundle map.");
  m.def("bundle_to_markdown", &to_markdown, py::arg("bundle"), "The bundle as a Markdown document.");

  vt::bind::Signature persist_sig("persist_bundle", {{"bundle"}, {"out_dir"}, {"signing_key", py::none(), true}});
  vt::bind::def_parsed(
      m, "persist_bundle", persist_sig,
      [persist_sig](py::args args, py::kwargs kwargs) {
        auto a = persist_sig.bind(args, kwargs);
        py::object bundle = a[0];
        // Parsed here and never shown: a wrong key names only its type or size.
        const auto key = raw_key(a[2], "signing_key");
        // Made a Path so that the returned file paths are Path objects whichever form the caller
        // gave; dir is the same directory for the C++ side.
        py::object out_dir = py::module_::import("pathlib").attr("Path")(a[1]);
        const std::filesystem::path dir = dir_of(out_dir);
        // The GIL is released for the file system work, so nothing inside these lambdas may touch
        // a Python object.
        vt::bind::without_gil([&] { parcel::ensure_directory(dir); });
        py::object json_path = out_dir / py::str(std::string(parcel::kJsonName));
        py::object md_path = out_dir / py::str(std::string(parcel::kMarkdownName));
        vt::json::DumpOptions opts;
        opts.indent = 2;
        // Serialised in full before the first write, so a bundle that cannot be dumped raises
        // while the stored JSON is still the old one.
        std::string json = vt::bind::dumps(bundle, opts, {.default_str = true}) + "\n";
        vt::bind::without_gil([&] { parcel::write_file(dir / parcel::kJsonName, json); });
        // Rendering builds Python objects and so has to sit between the two sections that release
        // the GIL. The UTF-8 text is copied into a std::string for use without it.
        py::str md = to_markdown(bundle);
        std::string md_text(vt::bind::utf8_of(md));
        md_text += "\n";
        vt::bind::without_gil([&] {
          parcel::write_file(dir / parcel::kMarkdownName, md_text);
          // Has to come after both writes, because it reads the files back to hash them. If a run
          // stops earlier with changed content, the old manifest no longer matches and
          // verify_bundle returns False.
          parcel::seal(dir, key);
        });
        return py::make_tuple(json_path, md_path);
      },
      "Write the JSON and the Markdown atomically, then the sha256 manifest (and its Ed25519 signature when a raw "
      "32-byte signing_key is given); return (json_path, markdown_path).");

  vt::bind::Signature verify_sig("verify_bundle", {{"out_dir"}, {"public_key", py::none(), true}});
  vt::bind::def_parsed(
      m, "verify_bundle", verify_sig,
      [verify_sig](py::args args, py::kwargs kwargs) {
        auto a = verify_sig.bind(args, kwargs);
        // A key of the wrong type or size raises here, before any file is read; damaged or missing
        // files give False instead.
        const auto key = raw_key(a[1], "public_key");
        const std::filesystem::path dir = dir_of(a[0]);
        return vt::bind::without_gil([&] { return parcel::verify(dir, key); });
      },
      "True only when both files match the manifest and, given a raw 32-byte Ed25519 public_key, its signature holds.");
}
