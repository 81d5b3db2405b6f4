// A pull stream of items produced by the core (answers token by token, rows,
// events). The binding exposes it to Python as an iterator.
#pragma once

#include <optional>

namespace vt {

template <class T>
class Stream {
 public:
  virtual ~Stream() = default;

  // The next item, or nullopt once the stream has ended. May block; the
  // binding calls it without the GIL.
  virtual std::optional<T> next() = 0;

  // The consumer stops early: release what the producer holds. Called at
  // most once, and only if next() has not yet reported the end or thrown.
  virtual void close() = 0;
};

}  // namespace vt
