// Tracing: a trace is a tree of timed spans; a span collector keeps
// finished traces and appends each as one JSON line under the state
// directory.
//
// Trace dictionary (what to_json() gives and the collector writes):
//   {"trace_id", "name", "started_at" (ISO-8601 UTC), "duration_ms",
//    "root": <span>, "roots": [<span>, ...] (only when more than one)}
// Span dictionary:
//   {"span_id", "parent_id", "name", "kind", "start_ns", "end_ns",
//    "duration_ms", "status" ("ok", "error" or "open"), "error" (with
//    "error"), "attributes": {...}, "children": [<span>, ...]}
// A span still open when the trace is serialised has "end_ns" null and its
// duration up to that moment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vt/json.hpp"

namespace vt::taskloom {

// Nanoseconds since the Unix epoch, as time.time_ns().
std::int64_t now_ns();

class Trace;

class Span {
 public:
  const std::string& span_id() const { return span_id_; }
  const std::string& parent_id() const { return parent_id_; }  // empty for a top-level span
  const std::string& name() const { return name_; }
  const std::string& kind() const { return kind_; }

  std::int64_t start_ns() const;
  void set_start_ns(std::int64_t ns);
  std::optional<std::int64_t> end_ns() const;
  bool is_open() const { return !end_ns().has_value(); }
  double duration_ms() const;  // up to now while open

  vt::json::Value attributes() const;
  void set_attribute(const std::string& key, vt::json::Value value);
  void set_attributes(vt::json::Value attributes);  // replaces the whole map (an object)

  // Ends the span; an error message marks it failed. Ending twice keeps the first end.
  void end(const std::optional<std::string>& error = std::nullopt);

  vt::json::Value to_json() const;  // this span and its subtree

 private:
  friend class Trace;
  vt::json::Value to_json_locked() const;  // the trace's lock held
  Span(Trace& trace, std::string span_id, std::string parent_id, std::string name, std::string kind);

  Trace& trace_;
  const std::string span_id_, parent_id_, name_, kind_;
  std::int64_t start_ns_;
  std::optional<std::int64_t> end_ns_;
  std::optional<std::string> error_;
  vt::json::Value attributes_ = vt::json::Value::object();
  std::vector<std::shared_ptr<Span>> children_;
};

class Trace {
 public:
  explicit Trace(std::string name);
  Trace(const Trace&) = delete;
  Trace& operator=(const Trace&) = delete;

  const std::string& trace_id() const { return trace_id_; }
  const std::string& name() const { return name_; }
  double started_at() const { return started_at_; }  // epoch seconds

  // A new open span under `parent` (a span of this trace), or top-level when
  // parent is null.
  std::shared_ptr<Span> start_span(std::string name, std::string kind, Span* parent = nullptr);
  std::vector<std::shared_ptr<Span>> roots() const;
  bool finished() const;  // every span ended (and at least one exists)

  vt::json::Value to_json() const;

 private:
  friend class Span;
  std::string next_span_id();

  const std::string trace_id_, name_;
  const double started_at_;
  mutable std::mutex mu_;  // guards every span of the trace
  std::vector<std::shared_ptr<Span>> roots_;
  std::vector<std::weak_ptr<Span>> all_;
  std::uint64_t next_id_ = 1;
};

// Keeps the most recent traces in memory and, with a data directory,
// appends each to "<data_dir>/traces/traces.jsonl".
class SpanCollector {
 public:
  explicit SpanCollector(std::optional<std::filesystem::path> data_dir = std::nullopt,
                         std::size_t keep_in_memory = 100);

  const std::optional<std::filesystem::path>& data_dir() const { return data_dir_; }
  std::optional<std::filesystem::path> path() const;

  void record(const Trace& trace);
  void record(vt::json::Value trace_json);  // an already serialised trace (an object)

  // The recorded traces, oldest first: from the file when there is one (all
  // processes' records), else from memory. `limit` keeps the newest n.
  std::vector<vt::json::Value> traces(std::optional<std::size_t> limit = std::nullopt) const;

 private:
  std::optional<std::filesystem::path> data_dir_;
  std::size_t keep_;
  mutable std::mutex mu_;
  std::vector<vt::json::Value> recent_;
};

}  // namespace vt::taskloom
