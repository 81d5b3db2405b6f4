// core.ai.host_frame: decorators that install an object's trusted host frame
// (framework scope use_host_frame) around its entry points. A call runs
// inside one scope; a stream enters a fresh scope for the call, for each
// advancement and for its clean-up, and never while an event is with the
// consumer. Pure Python-object shape: a descriptor whose __get__ gives a
// functools.partial, and a generator with send, throw and close.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "bind/module.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kShapes = R"py(
import functools as _functools


class _HostFrameMethod:
    """A method that runs inside the instance's trusted host frame."""

    def __init__(self, fn, *, streaming=False):
        self.__wrapped__ = fn
        self.__name__ = fn.__name__
        self.__doc__ = getattr(fn, "__doc__", None)
        self._streaming = streaming

    def __get__(self, instance, owner=None):
        if instance is None:
            return self
        return _functools.partial(self, instance)

    def __call__(self, instance, *args, **kwargs):
        context = instance._host_frame()
        streaming = self._streaming
        with _framework.use_host_frame(context):
            result = self.__wrapped__(instance, *args, **dict(kwargs))
        if not streaming:
            return result
        return self._stream(result, context)

    @staticmethod
    def _stream(result, context):
        iterator = iter(result)
        try:
            while True:
                with _framework.use_host_frame(context):
                    try:
                        event = next(iterator)
                    except StopIteration:
                        break
                yield event
        finally:
            with _framework.use_host_frame(context):
                close = getattr(iterator, "close", None)
                if close is not None:
                    close()


def host_frame_call(fn):
    """Run every call of the method inside the instance's trusted host frame."""
    return _HostFrameMethod(fn)


def host_frame_stream(fn):
    """Run the call, each advancement and the clean-up of the method's stream
    inside the instance's trusted host frame, never while an event is handed out."""
    return _HostFrameMethod(fn, streaming=True)


__all__ = ["host_frame_call", "host_frame_stream"]
)py";

}  // namespace

PYBIND11_MODULE(host_frame, m) {
  vt::bind::install_common(m);
  m.doc() = "Wrappers that make the trusted host frame mandatory around host entry points.";
  py::dict ns = m.attr("__dict__");
  ns["_framework"] = py::module_::import("taskloom.llm.host_frame");
  py::exec(kShapes, ns);
}
