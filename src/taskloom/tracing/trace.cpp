/*
 * Records timed spans as a tree and turns finished or running trees into JSON. Trace::start_span
 * creates each span and links it under its parent or among the roots; spans lock the mutex of
 * their trace, so a Trace must outlive the use of its spans. Trace::to_json holds that mutex for
 * the whole walk and yields one consistent snapshot. SpanCollector takes such snapshots, appends
 * them to a JSON Lines file when it has a directory, and keeps the latest ones in memory under a
 * mutex of its own.
 */
#include "taskloom/tracing/trace.hpp"

#include <chrono>
#include <system_error>
#include <utility>

#include "vt/clock.hpp"
#include "vt/digest.hpp"
#include "vt/errors.hpp"
#include "vt/fileio.hpp"

namespace vt::taskloom {

using vt::json::Value;

// Wall-clock time, so durations follow any adjustment of the system clock.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- Span: every access goes through the trace's lock ----

Span::Span(Trace& trace, std::string span_id, std::string parent_id, std::string name, std::string kind)
    : trace_(trace),
      span_id_(std::move(span_id)),
      parent_id_(std::move(parent_id)),
      name_(std::move(name)),
      kind_(std::move(kind)),
      start_ns_(now_ns()) {}

std::int64_t Span::start_ns() const {
  std::lock_guard lock(trace_.mu_);
  return start_ns_;
}

void Span::set_start_ns(std::int64_t ns) {
  std::lock_guard lock(trace_.mu_);
  start_ns_ = ns;
}

std::optional<std::int64_t> Span::end_ns() const {
  std::lock_guard lock(trace_.mu_);
  return end_ns_;
}

double Span::duration_ms() const {
  std::lock_guard lock(trace_.mu_);
  // An open span is measured up to now, so the value changes between calls. A start of 1000000 and
  // an end of 3500000 give 2.5.
  return static_cast<double>(end_ns_.value_or(now_ns()) - start_ns_) / 1e6;
}

Value Span::attributes() const {
  std::lock_guard lock(trace_.mu_);
  return attributes_;
}

void Span::set_attribute(const std::string& key, Value value) {
  std::lock_guard lock(trace_.mu_);
  attributes_[key] = std::move(value);
}

void Span::set_attributes(Value attributes) {
  // Checked before anything changes: a rejected value leaves the old attributes in place. An
  // accepted one replaces the whole map, with no merging.
  if (!attributes.is_object()) throw vt::TypeError("span attributes must be a map");
  std::lock_guard lock(trace_.mu_);
  attributes_ = std::move(attributes);
}

void Span::end(const std::optional<std::string>& error) {
  std::lock_guard lock(trace_.mu_);
  // The first end wins; a later call changes neither the time nor the error.
  if (end_ns_) return;
  end_ns_ = now_ns();
  error_ = error;
}

Value Span::to_json() const {
  std::lock_guard lock(trace_.mu_);
  return to_json_locked();
}

// The caller must hold the trace's mutex. Children belong to the same trace, so the recursion runs
// under that one lock.
Value Span::to_json_locked() const {
  Value out = Value::object();
  out["span_id"] = span_id_;
  out["parent_id"] = parent_id_.empty() ? Value(nullptr) : Value(parent_id_);
  out["name"] = name_;
  out["kind"] = kind_;
  out["start_ns"] = start_ns_;
  out["end_ns"] = end_ns_ ? Value(*end_ns_) : Value(nullptr);
  // Computed here because duration_ms() would lock the mutex that is already held.
  out["duration_ms"] = static_cast<double>(end_ns_.value_or(now_ns()) - start_ns_) / 1e6;
  // An error with empty text still counts as "error", since only its presence is tested.
  out["status"] = !end_ns_ ? "open" : error_ ? "error" : "ok";
  if (end_ns_ && error_) out["error"] = *error_;
  out["attributes"] = attributes_;
  Value children = Value::array();
  for (const auto& child : children_) children.push_back(child->to_json_locked());
  out["children"] = std::move(children);
  return out;
}

// ---- Trace ----

namespace {

// Sixteen random bytes become 32 hex digits.
std::string random_id() {
  std::string raw = vt::digest::random_bytes(16);
  return vt::digest::to_hex({reinterpret_cast<const unsigned char*>(raw.data()), raw.size()});
}

}  // namespace

Trace::Trace(std::string name)
    : trace_id_(random_id()), name_(std::move(name)), started_at_(vt::clock::now_epoch()) {}

// Call with mu_ held, as it advances the counter. A trace id starting "ab12cd34" with the counter
// at 7 gives "ab12cd34-7".
std::string Trace::next_span_id() { return trace_id_.substr(0, 8) + "-" + std::to_string(next_id_++); }

std::shared_ptr<Span> Trace::start_span(std::string name, std::string kind, Span* parent) {
  std::lock_guard lock(mu_);
  // This lock covers only this trace's spans, so linking under a foreign parent would change its
  // children unguarded.
  if (parent && &parent->trace_ != this) throw vt::ValueError("parent span belongs to another trace");
  std::shared_ptr<Span> span(new Span(*this, next_span_id(), parent ? parent->span_id_ : std::string(),
                                      std::move(name), std::move(kind)));
  if (parent)
    parent->children_.push_back(span);
  else
    roots_.push_back(span);
  all_.push_back(span);
  return span;
}

std::vector<std::shared_ptr<Span>> Trace::roots() const {
  std::lock_guard lock(mu_);
  return roots_;
}

bool Trace::finished() const {
  std::lock_guard lock(mu_);
  if (all_.empty()) return false;
  // The flat list spares a walk of the tree; entries whose span is gone are skipped. A trace
  // without spans counts as unfinished.
  for (const auto& weak : all_)
    if (auto span = weak.lock(); span && !span->end_ns_) return false;
  return true;
}

Value Trace::to_json() const {
  std::lock_guard lock(mu_);
  Value out = Value::object();
  out["trace_id"] = trace_id_;
  out["name"] = name_;
  out["started_at"] = vt::clock::isoformat_utc(started_at_);
  if (roots_.empty()) {
    out["duration_ms"] = 0.0;
    out["root"] = nullptr;
    return out;
  }
  Value root = roots_.front()->to_json_locked();
  // The trace's duration is that of its first root, not a sum over the roots.
  out["duration_ms"] = root["duration_ms"];
  out["root"] = root;
  if (roots_.size() > 1) {
    Value all = Value::array();
    for (const auto& r : roots_) all.push_back(r->to_json_locked());
    out["roots"] = std::move(all);
  }
  return out;
}

// ---- SpanCollector ----

SpanCollector::SpanCollector(std::optional<std::filesystem::path> data_dir, std::size_t keep_in_memory)
    : data_dir_(std::move(data_dir)), keep_(keep_in_memory) {}

std::optional<std::filesystem::path> SpanCollector::path() const {
  if (!data_dir_) return std::nullopt;
  return *data_dir_ / "traces" / "traces.jsonl";
}

// The snapshot is complete, and the trace's lock released, before the collector takes its own.
void SpanCollector::record(const Trace& trace) { record(trace.to_json()); }

void SpanCollector::record(Value trace_json) {
  if (!trace_json.is_object()) throw vt::TypeError("a trace must be a map");
  if (auto file = path()) {
    std::error_code ec;
    std::filesystem::create_directories(file->parent_path(), ec);
    if (ec) throw vt::OSError("Cannot create trace directory " + file->parent_path().string() + ": " + ec.message());
    // Written before the memory copy, so a trace whose write throws is not kept in recent_ either.
    vt::fileio::append_line(*file, vt::json::dumps(trace_json));
  }
  std::lock_guard lock(mu_);
  recent_.push_back(std::move(trace_json));
  // Drops the oldest once the limit is passed; with keep_ at 0 the new trace itself goes at once.
  if (recent_.size() > keep_) recent_.erase(recent_.begin());
}

std::vector<Value> SpanCollector::traces(std::optional<std::size_t> limit) const {
  std::vector<Value> out;
  // With a directory the file is the source, so earlier runs are included and keep_ sets no bound.
  if (auto file = path()) {
    if (std::filesystem::exists(*file))
      for (const auto& line : vt::fileio::read_lines(*file)) {
        if (line.empty()) continue;
        try {
          out.push_back(vt::json::loads(line));
        } catch (const vt::Error&) {
          // A line someone else damaged is not a trace; the others still are.
        }
      }
  } else {
    std::lock_guard lock(mu_);
    out = recent_;
  }
  // Keeps the newest at the end of the list: five traces with a limit of 2 lose the first three.
  if (limit && out.size() > *limit) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(*limit));
  return out;
}

}  // namespace vt::taskloom
