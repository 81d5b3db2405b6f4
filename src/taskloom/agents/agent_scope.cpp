/*
 * Keeps one process-wide hook through which C++ code reads the caller's client context, and
 * derives per-agent thread ids by plain string work. The hook and its mutex live in function-local
 * statics that are never destroyed. A setter swaps the hook under the mutex, while a reader copies
 * the shared pointer under it and calls the hook after letting go.
 */
#include "taskloom/agents/agent_scope.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "vt/errors.hpp"

namespace vt::taskloom {

std::string scoped_thread_id(std::string_view base_thread_id, std::string_view role, std::string_view scope) {
  std::string base(base_thread_id);
  if (scope != "per_agent" || role.empty()) return base;
  return base + "::" + std::string(role);
}

namespace {

// Allocated once and never freed, so a thread still running at process exit can lock it.
std::mutex& source_mutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<ClientContextSource>& source_slot() {
  static auto* slot = new std::shared_ptr<ClientContextSource>();
  return *slot;
}

}  // namespace

void set_client_context_source(ClientContextSource source) {
  // An empty function is stored as a null pointer, which uninstalls the source.
  auto next = source ? std::make_shared<ClientContextSource>(std::move(source)) : nullptr;
  std::lock_guard lock(source_mutex());
  source_slot() = std::move(next);
}

vt::json::Value current_client_context() {
  std::shared_ptr<ClientContextSource> source;
  {
    // Only the pointer copy happens under the lock. The copy keeps the source alive if another
    // thread replaces it during the call, and a source that waits for the GIL does not block the
    // mutex.
    std::lock_guard lock(source_mutex());
    source = source_slot();
  }
  if (!source) return vt::json::Value::object();
  try {
    vt::json::Value ctx = (*source)();
    return ctx.is_object() ? ctx : vt::json::Value::object();
  } catch (const std::exception& e) {
    // Interrupts must reach the caller; other failures count as no context.
    if (vt::is_interrupt(e)) throw;
    return vt::json::Value::object();
  } catch (...) {
    return vt::json::Value::object();
  }
}

}  // namespace vt::taskloom
