// taskloom.agents.deep_agent_store: the deep agent's checkpoint and memory
// stores (deep_agent_store.hpp), under the names the deep agent imports.
//
//   store = DuckDBDeepAgentCheckpointStore("/state/deep_agent/checkpoints.duckdb")
//   store.save_checkpoint("run-1", {"status": "completed", "todos": []})
//   store.load_checkpoint("run-1")          # FileNotFoundError when absent
//   store.prune_checkpoints(max_entries=50)
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/stl/filesystem.h>

#include <memory>
#include <string>

#include "bind/convert.hpp"
#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/deep_agent_store.hpp"
#include "taskloom/schema_py.hpp"
#include "taskloom/store/config_py.hpp"
#include "taskloom/store/paths.hpp"

namespace py = pybind11;
namespace da = vt::taskloom::deep_agent;
namespace tpy = vt::taskloom::pyb;

namespace {

// Takes whatever config_path_text accepts as a path. When that yields no text, the ValueError is
// raised here, before a store object exists or a file is opened.
std::filesystem::path path_of(py::handle path) {
  auto text = tpy::config_path_text(path);
  if (!text) throw py::value_error("a database file path is required");
  return vt::taskloom::store::expand_user(*text);
}

// The owner a call names: both ids, or neither (every owner's checkpoints).
da::OptOwner owner_of(py::handle org_id, py::handle user_id) {
  // Ownership is tested by None alone, so an empty string counts as a named id and does not fall
  // into this unscoped case.
  if (org_id.is_none() && user_id.is_none()) return std::nullopt;
  // Half an owner is refused rather than ignored: prune_checkpoints(max_entries=5, org_id="a")
  // without a user_id would otherwise prune across every owner's checkpoints.
  if (org_id.is_none() || user_id.is_none()) throw py::type_error("org_id and user_id are named together");
  return da::CheckpointOwner{vt::bind::utf8_text(org_id, "org_id"), vt::bind::utf8_text(user_id, "user_id")};
}

// None becomes JSON null instead of an error, which leaves the decision to the caller:
// save_checkpoint refuses it for the checkpoint and lets it through for the metadata.
vt::json::Value map_of(py::handle value, const char* what) {
  if (value.is_none()) return nullptr;
  if (!tpy::is_mapping(value)) throw py::type_error(std::string(what) + " must be a mapping");
  // These two options are set for checkpoint maps only; the memory store's put converts with the
  // defaults, so a value accepted here need not be accepted there.
  return vt::bind::to_json(value, {.default_str = true, .use_as_dict = true});
}

}  // namespace

// The bound methods share one pattern: Python arguments become C++ values while the GIL is held,
// the store call runs without it, and the result becomes a Python object once it is held again.
// Store calls may wait on the store's mutex or on the file, and other Python threads can run
// meanwhile. Code inside a without_gil lambda must therefore not touch a py::object.
PYBIND11_MODULE(deep_agent_store, m) {
  vt::bind::install_common(m);
  m.doc() = "Durable stores of the deep agent: run checkpoints and agent memory.";

  using Checkpoints = std::shared_ptr<da::CheckpointStore>;
  // The holder is a shared_ptr, matching what the factory below returns from make_shared.
  py::class_<da::CheckpointStore, Checkpoints>(m, "DuckDBDeepAgentCheckpointStore",
                                               "Run checkpoints of the deep agent, one per run id, in one database "
                                               "file.")
      .def(py::init([](py::object path) {
             // Reads a Python object, so it has to come before the GIL is released for opening the
             // store.
             auto p = path_of(path);
             return vt::bind::without_gil([&] { return std::make_shared<da::CheckpointStore>(p); });
           }),
           py::arg("path"))
      .def_property_readonly("path", &da::CheckpointStore::path)
      .def(
          "save_checkpoint",
          [](da::CheckpointStore& self, const std::string& run_id, py::object checkpoint, py::object metadata) {
            auto state = map_of(checkpoint, "checkpoint");
            // map_of lets None through as null, so a missing state has to be refused here, with
            // the same message a non-mapping gets.
            if (state.is_null()) throw py::type_error("checkpoint must be a mapping");
            // Metadata left out reaches the store as JSON null, not as an empty object.
            auto md = map_of(metadata, "metadata");
            return vt::bind::without_gil([&] { return self.save_checkpoint(run_id, state, md); });
          },
          py::arg("run_id"), py::arg("checkpoint"), py::arg("metadata") = py::none(),
          "Saves or replaces the run's checkpoint; returns its metadata map.")
      .def(
          "list_checkpoint_metadata",
          [](da::CheckpointStore& self, py::object org_id, py::object user_id) {
            // Both ids are keyword-only in every method that takes them, so a call cannot swap
            // them by position. A TypeError from owner_of comes before the store is touched.
            auto owner = owner_of(org_id, user_id);
            return vt::bind::without_gil([&] { return self.list_checkpoint_metadata(owner); });
          },
          py::kw_only(), py::arg("org_id") = py::none(), py::arg("user_id") = py::none(),
          "Metadata maps of every checkpoint (of the owner, when one is named), most recently saved first.")
      .def(
          "get_checkpoint_metadata",
          [](da::CheckpointStore& self, const std::string& run_id, py::object org_id, py::object user_id) {
            auto owner = owner_of(org_id, user_id);
            return vt::bind::without_gil([&] { return self.get_checkpoint_metadata(run_id, owner); });
          },
          py::arg("run_id"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("user_id") = py::none(),
          "The run's metadata map; FileNotFoundError when the store (or the owner) holds no such run.")
      .def(
          "load_checkpoint",
          [](da::CheckpointStore& self, const std::string& run_id, py::object org_id, py::object user_id) {
            auto owner = owner_of(org_id, user_id);
            return vt::bind::without_gil([&] { return self.load_checkpoint(run_id, owner); });
          },
          py::arg("run_id"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("user_id") = py::none(),
          "The run's saved state; FileNotFoundError when the store (or the owner) holds no such run.")
      .def(
          "delete_checkpoint",
          [](da::CheckpointStore& self, const std::string& run_id, py::object org_id, py::object user_id) {
            // Without an owner the run is deleted whoever it belongs to; callers acting for one
            // user have to pass both ids.
            auto owner = owner_of(org_id, user_id);
            return vt::bind::without_gil([&] { return self.delete_checkpoint(run_id, owner); });
          },
          py::arg("run_id"), py::kw_only(), py::arg("org_id") = py::none(), py::arg("user_id") = py::none(),
          "True when a checkpoint (of the owner, when one is named) was removed.")
      .def(
          "prune_checkpoints",
          [](da::CheckpointStore& self, py::object max_entries, py::object org_id, py::object user_id) {
            // Taken as a py::object and tested by hand so that 50.0 or "50" gives a TypeError with
            // this message.
            if (!PyLong_Check(max_entries.ptr())) throw py::type_error("max_entries must be an integer");
            // An int that does not fit a long long fails in this cast, before anything is pruned.
            // Zero and negative numbers pass and are left for the store to refuse.
            long long n = max_entries.cast<long long>();
            // With an owner named, the limit counts that owner's checkpoints alone: if the owner
            // has 5 and max_entries is 2, 3 go and other owners' checkpoints stay.
            auto owner = owner_of(org_id, user_id);
            return vt::bind::without_gil([&] { return self.prune_checkpoints(n, owner); });
          },
          py::kw_only(), py::arg("max_entries"), py::arg("org_id") = py::none(), py::arg("user_id") = py::none(),
          "Keeps the max_entries most recently saved checkpoints (of the owner, when one is named); returns how "
          "many were removed.");

  using Memory = std::shared_ptr<da::MemoryStore>;
  // list_keys and delete are bound directly with the GIL released around the call, which works
  // because their arguments and results are plain C++ types. put and get handle Python objects and
  // need lambdas that convert outside the released section.
  py::class_<da::MemoryStore, Memory>(m, "DuckDBDeepAgentMemoryStore",
                                      "The deep agent's memory: JSON values under (namespace, key).")
      .def(py::init([](py::object path) {
             auto p = path_of(path);
             return vt::bind::without_gil([&] { return std::make_shared<da::MemoryStore>(p); });
           }),
           py::arg("path"))
      .def_property_readonly("path", &da::MemoryStore::path)
      .def(
          "put",
          [](da::MemoryStore& self, const std::string& ns, const std::string& key, py::object value) {
            // Unlike a checkpoint, a memory value need not be a mapping; whatever to_json converts
            // can be stored.
            auto v = vt::bind::to_json(value);
            vt::bind::without_gil([&] { self.put(ns, key, v); });
          },
          py::arg("namespace"), py::arg("key"), py::arg("value"))
      .def(
          "get",
          [](da::MemoryStore& self, const std::string& ns, const std::string& key, py::object fallback) {
            auto v = vt::bind::without_gil([&] { return self.get(ns, key); });
            // Tests whether the key was found, not what it holds: a stored JSON null comes back as
            // None even when the caller passed another default. The default itself is returned as
            // the same object, without conversion.
            return v ? vt::bind::to_py(*v) : fallback;
          },
          py::arg("namespace"), py::arg("key"), py::arg("default") = py::none())
      .def("list_keys", &da::MemoryStore::list_keys, py::arg("namespace"), vt::bind::release_gil())
      .def("delete", &da::MemoryStore::remove, py::arg("namespace"), py::arg("key"), vt::bind::release_gil());
}
