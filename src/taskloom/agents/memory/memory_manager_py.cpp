// taskloom.agents.memory.memory_manager: conversation threads and agent
// memory (rules in memory_store.hpp).
//
//   tm = ThreadManager(config=agent_config)        # also sets the process's state directory
//   thread = tm.get_latest_thread(user, org) or tm.generate_next_thread_id(user, org)
//   ThreadMemory(user_id=user, thread_id=thread, org_id=org).add("text", metadata={"source": "x"})
//   UserMemory(user, org).semantic_search("question", caller_role_level=0, k=5)   # texts, best first
//   MemoryManager(user_id=user, org_id=org, data_dir=None).compact(scope="user")
//
// A store without an explicit data_dir uses the process's state directory
// (see taskloom/store/paths.hpp).
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>

#include "bind/gil.hpp"
#include "bind/json.hpp"
#include "bind/module.hpp"
#include "taskloom/agents/memory/memory_store.hpp"
#include "taskloom/schema_py.hpp"
#include "taskloom/store/config_py.hpp"
#include "taskloom/store/paths.hpp"

namespace py = pybind11;
namespace mem = vt::taskloom::memory;
namespace st = vt::taskloom::store;
namespace tpy = vt::taskloom::pyb;

namespace {

using Store = std::shared_ptr<mem::MemoryStore>;

// Resolving the directory and opening the database both run with the GIL released, so other Python
// threads keep going while the file is set up or while the registry lock in MemoryStore::open is
// held elsewhere. Handles on the same directory receive the same store, and with it one connection
// and one mutex.
Store open_store(const std::optional<std::string>& data_dir) {
  return vt::bind::without_gil([&] { return mem::MemoryStore::open(st::resolve_state_dir(data_dir)); });
}

// None and "" are one tenant, the global one. Because search also reads tenant "", a memory added
// without an org_id is found by the same user's searches in every org.
std::string tenant(const std::optional<std::string>& org_id) { return org_id.value_or(""); }

// Takes a raw Python handle so that a wrong type raises a TypeError naming the argument, rather
// than pybind11's general signature mismatch. Only emptiness is refused: " " passes unchanged. It
// reads a Python object, so it must run while the GIL is held.
std::string required_text(py::handle value, const char* what) {
  if (!PyUnicode_Check(value.ptr())) throw py::type_error(std::string(what) + " must be a string");
  auto text = value.cast<std::string>();
  if (text.empty()) throw py::value_error(std::string(what) + " must be a non-empty string");
  return text;
}

struct ThreadManager {
  Store store;
  std::optional<std::string> state_dir;
};

// The ids are fixed at construction and exposed read-only, so each call on one object addresses
// the same thread. The shared_ptr keeps the database open for as long as the handle lives, since
// the registry in MemoryStore::open holds only weak references.
struct ThreadMemory {
  Store store;
  std::string user_id, thread_id, org_id;
};

struct UserMemory {
  Store store;
  std::string user_id, org_id;
};

// data_dir is what the caller passed, not the resolved path: None stays None even though a
// directory was chosen for the store.
struct MemoryManager {
  Store store;
  std::string user_id, org_id;
  std::optional<std::string> data_dir;
};

// Builds Python objects, so the GIL must be held. The item's score is left out because only search
// fills it in, and the caller here lists a thread.
py::dict item_dict(const mem::MemoryItem& item) {
  py::dict d;
  d["id"] = item.id;
  d["text"] = item.text;
  d["metadata"] = vt::bind::to_py(item.metadata);
  d["thread_id"] = item.thread_id;
  d["created_at"] = item.created_at;
  return d;
}

}  // namespace

PYBIND11_MODULE(memory_manager, m) {
  vt::bind::install_common(m);
  m.doc() = "Conversation threads and agent memory, kept per tenant and user.";
  m.attr("SYSTEM_USER_ID") = py::str(std::string(st::kSystemUserId));

  py::class_<ThreadManager>(m, "ThreadManager", "Finds and creates a user's conversation threads.")
      .def(py::init([](py::object config, std::optional<std::string> data_dir) {
             // A non-empty data_dir wins over the config. An empty string counts as not given:
             // data_dir="" with a config uses the config's directory. When neither supplies one,
             // the process default is left alone and open_store resolves it.
             auto dir = data_dir && !data_dir->empty() ? data_dir : tpy::state_dir_of(config);
             // The configured state directory is where the framework's memory lives.
             if (dir) st::set_default_state_dir(dir);
             // Handles built earlier keep the store they already hold. Those built later without a
             // data_dir follow the default set just above, which is why the manager is normally
             // created first.
             return ThreadManager{open_store(dir), dir};
           }),
           py::arg("config") = py::none(), py::kw_only(), py::arg("data_dir") = py::none())
      .def(
          "get_latest_thread",
          [](ThreadManager& self, const std::string& user_id, std::optional<std::string> org_id) {
            // The arguments are already C++ strings, so nothing inside the lambda touches Python
            // while the GIL is released. An empty user_id is not refused here: it matches no
            // thread, because each write requires a user, and the result is None.
            return vt::bind::without_gil([&] { return self.store->latest_thread(user_id, tenant(org_id)); });
          },
          py::arg("user_id"), py::arg("org_id") = py::none(),
          "The user's most recently used thread id in the tenant, or None.")
      .def(
          "generate_next_thread_id",
          [](ThreadManager& self, py::object user_id, std::optional<std::string> org_id) {
            // The check reads a Python object and so has to come before the GIL is released.
            auto user = required_text(user_id, "user_id");
            return vt::bind::without_gil([&] { return self.store->new_thread(user, tenant(org_id)); });
          },
          py::arg("user_id"), py::arg("org_id") = py::none(), "A new thread id, now the user's latest.");

  py::class_<ThreadMemory>(m, "ThreadMemory", "The memories of one conversation thread.")
      .def(py::init([](py::object user_id, py::object thread_id, std::optional<std::string> org_id,
                       std::optional<std::string> data_dir) {
             // Braced initialisers are evaluated left to right: the store is opened first and the
             // ids are checked afterwards.
             return ThreadMemory{open_store(data_dir), required_text(user_id, "user_id"),
                                 required_text(thread_id, "thread_id"), tenant(org_id)};
           }),
           py::arg("user_id"), py::arg("thread_id"), py::arg("org_id") = py::none(), py::kw_only(),
           py::arg("data_dir") = py::none())
      .def_readonly("user_id", &ThreadMemory::user_id)
      .def_readonly("thread_id", &ThreadMemory::thread_id)
      .def_readonly("org_id", &ThreadMemory::org_id)
      .def(
          "add",
          [](ThreadMemory& self, const std::string& text, py::object metadata) {
            if (!metadata.is_none() && !tpy::is_mapping(metadata)) throw py::type_error("metadata must be a mapping");
            // The mapping becomes a JSON value while the GIL is still held. None turns into an
            // empty object rather than JSON null, since the store accepts only objects as
            // metadata.
            auto md = metadata.is_none() ? vt::json::Value::object() : tpy::to_json_lenient(metadata);
            return vt::bind::without_gil(
                [&] { return self.store->add(self.user_id, self.thread_id, self.org_id, text, md); });
          },
          py::arg("text"), py::arg("metadata") = py::none(), "Stores a memory; returns its id.")
      .def(
          "add_many",
          [](ThreadMemory& self, std::vector<std::string> texts, py::object metadata) {
            if (!metadata.is_none() && !tpy::is_mapping(metadata)) throw py::type_error("metadata must be a mapping");
            // Converted once and shared by the whole batch. The texts are already copied into a
            // C++ vector, and pybind11 refuses a bare str for it, so a single string is not split
            // into characters.
            auto md = metadata.is_none() ? vt::json::Value::object() : tpy::to_json_lenient(metadata);
            return vt::bind::without_gil(
                [&] { return self.store->add_many(self.user_id, self.thread_id, self.org_id, texts, md); });
          },
          py::arg("texts"), py::arg("metadata") = py::none(),
          "Stores several memories with the same metadata in one commit, all or none; returns their ids.")
      .def(
          "recent",
          [](ThreadMemory& self, int limit) {
            // Rows are read into C++ items without the GIL, and the dicts are built only after it
            // is held again.
            auto items = vt::bind::without_gil(
                [&] { return self.store->thread_items(self.user_id, self.thread_id, self.org_id, limit); });
            py::list out;
            for (const auto& item : items) out.append(item_dict(item));
            return out;
          },
          py::arg("limit") = 20, "The thread's newest memories (all when limit <= 0), oldest first.");

  py::class_<UserMemory>(m, "UserMemory", "Everything one user of one tenant has stored, searchable.")
      .def(py::init([](py::object user_id, std::optional<std::string> org_id, std::optional<std::string> data_dir) {
             return UserMemory{open_store(data_dir), required_text(user_id, "user_id"), tenant(org_id)};
           }),
           py::arg("user_id"), py::arg("org_id") = py::none(), py::kw_only(), py::arg("data_dir") = py::none())
      .def_readonly("user_id", &UserMemory::user_id)
      .def_readonly("org_id", &UserMemory::org_id)
      .def(
          "semantic_search",
          [](UserMemory& self, const std::string& query, int caller_role_level, int k) {
            // caller_role_level is compared inside the query, so memories above it are never
            // fetched. The default 0 hides any memory that asks for level 1 or more.
            auto hits = vt::bind::without_gil(
                [&] { return self.store->search(self.user_id, self.org_id, query, caller_role_level, k); });
            py::list out;
            for (const auto& hit : hits) out.append(py::str(hit.text));
            return out;
          },
          py::arg("query"), py::kw_only(), py::arg("caller_role_level") = 0, py::arg("k") = 5,
          "The texts of at most k memories closest to the query, best first.");

  py::class_<MemoryManager>(m, "MemoryManager", "Maintenance of one user's and tenant's memory.")
      .def(py::init([](py::object user_id, std::optional<std::string> org_id, std::optional<std::string> data_dir) {
             return MemoryManager{open_store(data_dir), required_text(user_id, "user_id"), tenant(org_id), data_dir};
           }),
           py::kw_only(), py::arg("user_id"), py::arg("org_id") = py::none(), py::arg("data_dir") = py::none())
      .def_readonly("user_id", &MemoryManager::user_id)
      .def_readonly("org_id", &MemoryManager::org_id)
      .def_readonly("data_dir", &MemoryManager::data_dir)
      .def(
          "compact",
          [](MemoryManager& self, const std::string& scope, bool dry_run) {
            auto r = vt::bind::without_gil([&] { return self.store->compact(self.user_id, self.org_id, scope, dry_run); });
            py::dict out;
            // Failures leave as exceptions, an unknown scope as a ValueError for instance, so
            // reaching this line means the compaction finished.
            out["success"] = true;
            out["scope"] = r.scope;
            out["examined"] = r.examined;
            out["removed_duplicates"] = r.removed;
            // A dry run deletes nothing, so what it found is not subtracted. With 10 examined and
            // 3 duplicates, a real run reports 7 remaining and a dry run 10, while
            // removed_duplicates is 3 in both.
            out["remaining"] = r.examined - (r.dry_run ? 0 : r.removed);
            out["dry_run"] = r.dry_run;
            return out;
          },
          py::kw_only(), py::arg("scope") = "user", py::arg("dry_run") = false,
          "Removes repeated memories in the scope ('user', 'org' or 'global'); returns what it did.");
}
