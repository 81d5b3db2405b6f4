// A value made on first use (a class looked up in a module, a module, a
// sentinel) and kept for the process. A Python value is made and read with
// the GIL held. The header needs no Python: C++ whose first-use value comes
// from code that can reach Python (the log sink, the host's signal handlers,
// the environment hook) keeps it here too.
//
// Never a function-local static initialised by Python: C++ holds the
// static's guard while the initialiser runs, an import or attribute lookup
// in there can give up the GIL, and a second thread that reaches the same
// static then waits on the guard holding the GIL, which stops the interpreter
// for good. Lazy holds no lock of its own: make() runs with the GIL alone, and
// when two threads have both made the value the first one stored is kept and
// the other drops its copy.
//
//   py::object completed_process() {
//     static vt::bind::Lazy<py::object> cls;
//     return cls.get([] { return vt::bind::imported("subprocess").attr("CompletedProcess"); });
//   }
//
// A Lazy is constant-initialised (no guard) and trivially destructible: the
// value is never released, not at interpreter exit either (when it would be
// too late to touch Python), and a forked child keeps it as it was.
#pragma once

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define VT_LAZY_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VT_LAZY_LSAN 1
#endif
#endif
#ifdef VT_LAZY_LSAN
#include <sanitizer/lsan_interface.h>
#endif

namespace vt::bind {

template <class T>
class Lazy {
 public:
  constexpr Lazy() noexcept = default;
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  // The value, made by make() (whose result converts to T) on first use. A
  // make() that throws stores nothing: the next call tries again.
  template <class F>
  T& get(F&& make) {
    if (T* p = stored_.load(std::memory_order_acquire)) return *p;
    std::unique_ptr<T> made(new T(std::forward<F>(make)()));
    T* expected = nullptr;
    if (stored_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel, std::memory_order_acquire)) {
#ifdef VT_LAZY_LSAN
      __lsan_ignore_object(made.get());  // kept on purpose, even once the Lazy itself is gone
#endif
      return *made.release();
    }
    return *expected;  // another thread stored it first; ours goes here, the GIL held
  }

  // The value once stored, else null.
  T* peek() const noexcept { return stored_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> stored_{nullptr};
};

static_assert(std::is_trivially_destructible_v<Lazy<int>>);

}  // namespace vt::bind
