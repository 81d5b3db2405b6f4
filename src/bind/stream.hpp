// Exposes a vt::Stream<T> to Python as an iterator with close(). Dropping it
// before the end counts as the consumer closing it.
//
//   vt::bind::bind_stream<Token>(m, "AnswerStream");
//   m.def("answer_stream", [](...) { return vt::bind::PyStream<Token>(make_stream(...)); });
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <optional>
#include <utility>

#include "bind/gil.hpp"
#include "vt/stream.hpp"

namespace vt::bind {

template <class T>
class PyStream {
 public:
  explicit PyStream(std::unique_ptr<vt::Stream<T>> stream) : stream_(std::move(stream)) {}
  PyStream(PyStream&& other) noexcept
      : stream_(std::move(other.stream_)), state_(std::exchange(other.state_, State::Closed)) {}
  PyStream& operator=(PyStream&&) = delete;
  PyStream(const PyStream&) = delete;

  // Runs with the GIL held (Python object deallocation).
  ~PyStream() {
    if (state_ != State::Open || !stream_) return;
    state_ = State::Closed;
    try {
      if (python_alive() && holds_gil())
        without_gil([&] { stream_->close(); });
      else
        stream_->close();
    } catch (...) {
      // Nothing to raise into: the consumer has gone.
    }
  }

  // The next item; StopIteration once ended or closed.
  pybind11::object next() {
    check_not_running();
    if (state_ != State::Open) throw pybind11::stop_iteration();
    state_ = State::Running;
    std::optional<T> item;
    try {
      item = without_gil([&] { return stream_->next(); });
    } catch (...) {
      state_ = State::Ended;
      throw;
    }
    if (!item) {
      state_ = State::Ended;
      throw pybind11::stop_iteration();
    }
    state_ = State::Open;
    return pybind11::cast(std::move(*item));
  }

  // Idempotent; the producer's close() runs only if the stream had not ended.
  void close() {
    check_not_running();
    if (state_ != State::Open) return;
    state_ = State::Closed;
    without_gil([&] { stream_->close(); });
  }

 private:
  // Only changed with the GIL held, so Python threads see a consistent state.
  enum class State { Open, Running, Ended, Closed };

  void check_not_running() const {
    if (state_ == State::Running) throw pybind11::value_error("stream already executing");
  }

  std::unique_ptr<vt::Stream<T>> stream_;
  State state_ = State::Open;
};

// Registers the iterator class, local to the calling module (each module
// binds the streams it returns).
template <class T>
pybind11::class_<PyStream<T>> bind_stream(pybind11::handle scope, const char* name,
                                          const char* doc = "") {
  namespace py = pybind11;
  return py::class_<PyStream<T>>(scope, name, doc, py::module_local())
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &PyStream<T>::next)
      .def("close", &PyStream<T>::close, "Stops the stream early; calling it again does nothing.");
}

}  // namespace vt::bind
