// core.integrations.spanlo_registry: the built-in destination policies,
// operator overrides, the per-connection host narrowing and the egress
// coverage lists a static guard reads.
#include <pybind11/pybind11.h>

#include <string>

#include "bind/convert.hpp"
#include "bind/module.hpp"
#include "bind/records.hpp"
#include "bind/annotated.hpp"
#include "core/integrations/spanlo.hpp"

namespace py = pybind11;
namespace sp = vt::spanlo;
using namespace pybind11::literals;

namespace {

// Turns the C++ table of built-in destinations into DestinationPolicy objects and answers lookups
// by name, optionally narrowed to one host. The table is filled once at import, with the policy
// class taken from core.integrations.spanlo, and is shown to Python through a read-only mapping.
// Each lookup works on a copy of it with the caller's overrides laid on top, so overrides last for
// one call. The egress coverage lists are exported as frozensets.
py::object frozen(const std::vector<std::string_view>& items) {
  py::list l;
  for (auto s : items) l.append(py::str(s.data(), s.size()));
  return py::module_::import("builtins").attr("frozenset")(l);
}

}  // namespace

PYBIND11_MODULE(spanlo_registry, m) {
  vt::bind::install_common(m);
  m.doc() =
      "Built-in destination policies of the Spanlo boundary, overrides, host narrowing and egress coverage lists.";
  py::module_ spanlo = py::module_::import("core.integrations.spanlo");
  py::object policy_cls = spanlo.attr("DestinationPolicy");

  py::dict table;
  for (const auto& d : sp::builtin_destinations()) {
    py::list hosts;
    for (auto h : d.allowed_hosts) hosts.append(py::str(h.data(), h.size()));
    // Fields not passed here take the constructor's defaults: TLS required, a 30.0 second
    // time-out, one retry, enabled. Changing those defaults changes every built-in policy. A name
    // listed twice would keep its last entry.
    table[py::str(d.name.data(), d.name.size())] =
        policy_cls("name"_a = py::str(d.name.data(), d.name.size()), "allowed_hosts"_a = hosts,
                   "data_classification"_a = py::str(d.data_classification.data(), d.data_classification.size()),
                   "consequential_requires_approval"_a = d.consequential_requires_approval,
                   "idempotency_required_for_writes"_a = d.idempotency_required_for_writes);
  }
  // The proxy is a view, not a copy, and policy_for captures the same dict; writing to `table`
  // later would show in both.
  py::object defaults = py::module_::import("types").attr("MappingProxyType")(table);
  m.attr("DEFAULT_DESTINATIONS") = defaults;
  m.attr("CORE_SPANLO_MIGRATED_MODULES") = frozen(sp::kCoreSpanloMigratedModules);
  m.attr("APP_SPANLO_MIGRATED_MODULES") = frozen(sp::kAppSpanloMigratedModules);
  m.attr("CORE_EXTERNAL_EGRESS_ALLOWLIST") = frozen(sp::kCoreExternalEgressAllowlist);
  m.attr("APP_EXTERNAL_EGRESS_ALLOWLIST") = frozen(sp::kAppExternalEgressAllowlist);

  // Captures `table` by reference count, so the dict outlives module initialization. A name found
  // in neither table nor overrides raises KeyError instead of falling back to a permissive policy.
  auto policy_for = [table](vt::bind::As<"str"> name, py::handle overrides) -> py::object {
    auto lookup = py::reinterpret_steal<py::dict>(PyDict_Copy(table.ptr()));  // a fresh table: no input changes
    if (!overrides.is_none() && py::len(overrides) > 0) lookup.attr("update")(overrides);
    if (!lookup.contains(name)) {
      std::string shown =
          PyUnicode_Check(name.ptr()) ? vt::bind::utf8_lossy(name) : vt::bind::utf8_lossy(py::str(name));
      throw py::key_error("no Spanlo destination policy registered for '" + shown + "'");
    }
    return lookup[name];
  };
  m.def("policy_for", policy_for, py::arg("name"), py::kw_only(), py::arg("overrides") = py::none(),
        "The policy of a destination; an override replaces a built-in entry as a whole.");
  m.def(
      "policy_for_host",
      [policy_for](py::handle name, py::handle host, py::handle overrides) {
        // The lookup comes first, so an unknown name fails whatever the host is. The policy it
        // returns may be the shared table entry, which is why a changed record is returned below
        // and `base` is left alone.
        py::object base = policy_for(py::reinterpret_borrow<py::object>(name), overrides);
        py::list hosts;
        // An empty or None host leaves the set empty, so the built-in hosts are not kept as a
        // fallback.
        if (!host.is_none() && vt::bind::truthy(host.ptr())) hosts.append(host);
        py::object allowed = py::module_::import("builtins").attr("frozenset")(hosts);
        return vt::bind::replace_record(
            base, py::reinterpret_steal<py::kwargs>(py::dict("allowed_hosts"_a = allowed).release()));
      },
      py::arg("name"), py::arg("host"), py::kw_only(), py::arg("overrides") = py::none(),
      "The destination's policy admitting exactly `host` (none when it is empty); every other field kept.");
}
