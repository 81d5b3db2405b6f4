// For every module that runs the ONNX embedder: at interpreter exit, the
// runtime is closed (onnx_embedder.hpp) before the process's exit handlers
// destroy its static objects under a daemon thread still inside it.
#pragma once

#include <pybind11/pybind11.h>

#include <chrono>

#include "bind/gil.hpp"
#include "taskloom/vectorstore/onnx_embedder.hpp"

namespace vt::taskloom::embed {

inline void close_runtime_at_interpreter_exit() {
  namespace py = pybind11;
  // Registered at import, so it runs after the host's own atexit functions
  // (last in, first out), which may still embed.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    vt::bind::without_gil([] { close_runtime_for_exit(std::chrono::seconds(10)); });
  }));
}

}  // namespace vt::taskloom::embed
