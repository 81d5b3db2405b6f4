// core.ai.host_frame: decorators that install an object's trusted host frame
// (framework scope use_host_frame) around its entry points. A call runs
// inside one scope; a stream enters a fresh scope for the call, for each
// advancement and for its clean-up, and never while an event is with the
// consumer. The shapes: _HostFrameMethod, a plain descriptor whose __get__
// gives a functools.partial, and _HostFrameStream, a generator (send, throw,
// close; closed when dropped).
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

#include "bind/lazy.hpp"
#include "bind/module.hpp"
#include "bind/pyclass.hpp"
#include "core/ai/host_frame_py.hpp"

namespace py = pybind11;
using vt::ai::host_py::exception_of;
using vt::ai::host_py::raise;

namespace {

py::object& framework() {
  static vt::bind::Lazy<py::object> module;
  return module.get([] { return py::module_::import("taskloom.llm.host_frame"); });
}

py::object& partial_class() {
  static vt::bind::Lazy<py::object> cls;
  return cls.get([] { return py::module_::import("functools").attr("partial"); });
}

// f() inside a fresh use_host_frame(context) scope, as a `with` block runs
// it: __exit__ sees the body's exception. Where the caller passes
// `suppressed`, __exit__ may swallow it (then the result is None); a stream
// step passes none, as it has no event to hand out for a swallowed failure.
template <class F>
py::object in_scope(py::handle context, F&& f, bool* suppressed = nullptr) {
  py::object scope = framework().attr("use_host_frame")(context);
  py::handle type = py::type::handle_of(scope);
  py::object exit = type.attr("__exit__");
  type.attr("__enter__")(scope);
  py::object result;
  try {
    result = std::forward<F>(f)();
  } catch (py::error_already_set& e) {
    // An error raised from C++ has no traceback yet: pass None for it.
    py::object tb = e.trace() ? py::reinterpret_borrow<py::object>(e.trace()) : py::object(py::none());
    py::object swallow = exit(scope, e.type(), e.value(), tb);
    if (!suppressed || swallow.is_none() || !py::bool_(swallow)) throw;
    *suppressed = true;
    return py::none();
  }
  exit(scope, py::none(), py::none(), py::none());
  return result;
}

// The stream of one call: the events of the decorated call's result, each
// advancement inside the host frame, the inner iterator's close() run inside
// it once the stream ends in any way after its first advancement.
class HostFrameStream {
 public:
  HostFrameStream(py::object result, py::object context) : result_(std::move(result)), context_(std::move(context)) {}
  HostFrameStream(const HostFrameStream&) = delete;
  HostFrameStream& operator=(const HostFrameStream&) = delete;

  // Runs with the GIL held (object deallocation): dropping a suspended
  // stream closes it, as a generator's finaliser does.
  ~HostFrameStream() {
    if (state_ != State::Suspended || !Py_IsInitialized()) return;
    try {
      close();
    } catch (py::error_already_set& e) {
      e.discard_as_unraisable("closing a dropped host-frame stream");
    } catch (...) {
    }
  }

  py::object next() { return advance(); }

  py::object send(py::handle value) {
    if (state_ == State::Created && !value.is_none())
      throw py::type_error("can't send non-None value to a just-started generator");
    return advance();  // the value is dropped: the inner iterator is only ever advanced
  }

  py::object throw_(py::handle typ, py::handle val, py::handle tb) {
    check_not_running();
    py::object exc = exception_of(typ, val);
    if (!tb.is_none()) PyException_SetTraceback(exc.ptr(), tb.ptr());
    if (state_ == State::Suspended) {
      state_ = State::Running;
      cleanup_then([&] { raise(exc); });
    }
    state_ = State::Finished;
    raise(exc);
  }

  void close() {
    check_not_running();
    if (state_ == State::Suspended) {
      state_ = State::Running;
      cleanup_then([] {});
    }
    state_ = State::Finished;
  }

 private:
  enum class State { Created, Suspended, Running, Finished };

  void check_not_running() const {
    if (state_ == State::Running) throw py::value_error("generator already executing");
  }

  py::object advance() {
    check_not_running();
    if (state_ == State::Finished) throw py::stop_iteration();
    if (state_ == State::Created) {
      state_ = State::Running;
      // Outside the scope and the clean-up: a non-iterable fails here alone.
      PyObject* it = PyObject_GetIter(result_.ptr());
      if (!it) {
        state_ = State::Finished;
        throw py::error_already_set();
      }
      iterator_ = py::reinterpret_steal<py::object>(it);
    }
    state_ = State::Running;
    bool exhausted = false;
    py::object event;
    try {
      event = in_scope(context_, [&]() -> py::object {
        PyObject* item = PyIter_Next(iterator_.ptr());
        if (item) return py::reinterpret_steal<py::object>(item);
        if (PyErr_Occurred()) throw py::error_already_set();
        exhausted = true;
        return py::none();
      });
    } catch (py::error_already_set&) {
      cleanup_then([] { throw; });
    }
    if (exhausted) {
      cleanup_then([] {});
      throw py::stop_iteration();
    }
    state_ = State::Suspended;
    return event;
  }

  // The clean-up inside a fresh scope, then `then` (which raises whatever
  // is pending); a failing close() replaces it. The stream is finished.
  template <class Then>
  void cleanup_then(Then&& then) {
    state_ = State::Finished;
    in_scope(context_, [&]() -> py::object {
      py::object close = py::getattr(iterator_, "close", py::none());
      if (!close.is_none()) close();
      return py::none();
    });
    std::forward<Then>(then)();
  }

  py::object result_, context_, iterator_;
  State state_ = State::Created;
};

}  // namespace

PYBIND11_MODULE(host_frame, m) {
  vt::bind::install_common(m);
  m.doc() = "Wrappers that make the trusted host frame mandatory around host entry points.";
  framework();

  py::class_<HostFrameStream>(m, "_HostFrameStream",
                              "The events of a host-frame stream method, each advancement inside the host frame.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &HostFrameStream::next)
      .def("send", &HostFrameStream::send, py::arg("value"))
      .def("throw", &HostFrameStream::throw_, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none())
      .def("close", &HostFrameStream::close);

  py::object method =
      vt::bind::new_class(m, "_HostFrameMethod", "A method that runs inside the instance's trusted host frame.");
  vt::bind::add_init(
      method,
      [](py::handle self, py::object fn, py::object streaming) {
        py::setattr(self, "__wrapped__", fn);
        py::setattr(self, "__name__", fn.attr("__name__"));
        py::setattr(self, "__doc__", py::getattr(fn, "__doc__", py::none()));
        py::setattr(self, "_streaming", streaming);
      },
      py::arg("self"), py::arg("fn"), py::kw_only(), py::arg("streaming") = false);
  vt::bind::add_method(
      method, "__get__",
      [](py::object self, py::object instance, py::handle) -> py::object {
        if (instance.is_none()) return self;
        return partial_class()(self, instance);
      },
      py::arg("instance"), py::arg("owner") = py::none());
  vt::bind::add_method(method, "__call__", [](py::handle self, py::object instance, py::args args, py::kwargs kwargs) {
    py::object context = instance.attr("_host_frame")();
    const bool streaming = py::bool_(self.attr("_streaming"));
    py::object fn = self.attr("__wrapped__");
    py::dict own_kwargs(kwargs);  // a copy: the callable never sees the caller's map
    bool swallowed = false;       // a scope that swallows the error leaves None, as a `with` block does
    py::object result = in_scope(
        context, [&] { return fn(instance, *args, **own_kwargs); }, &swallowed);
    if (!streaming) return result;
    return self.attr("_stream")(result, context);
  });
  py::cpp_function stream_fn(
      [](py::object result, py::object context) {
        return py::cast(new HostFrameStream(std::move(result), std::move(context)),
                        py::return_value_policy::take_ownership);
      },
      py::name("_stream"), py::arg("result"), py::arg("context"),
      "A new stream over `result` whose steps run inside the host frame `context`.");
  py::setattr(method, "_stream", py::reinterpret_steal<py::object>(PyStaticMethod_New(stream_fn.ptr())));
  m.attr("_HostFrameMethod") = method;

  m.def(
      "host_frame_call", [method](py::object fn) { return method(fn); }, py::arg("fn"),
      "Run every call of the method inside the instance's trusted host frame.");
  m.def(
      "host_frame_stream", [method](py::object fn) { return method(fn, py::arg("streaming") = true); }, py::arg("fn"),
      "Run the call, each advancement and the clean-up of the method's stream inside the instance's trusted host "
      "frame, never while an event is handed out.");
  m.attr("__all__") = py::list(py::make_tuple("host_frame_call", "host_frame_stream"));
}
