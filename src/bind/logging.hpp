// Forwards vt::log records to Python's logging, so the host's handlers and
// pytest's caplog see them.
#pragma once

#include <Python.h>

namespace vt::bind {

// Whether `f` is logging's own Logger method `qualname` ("Logger.info"), not
// a host's replacement: one set on the class or made with functools.wraps
// (which copies __module__ and __qualname__) was compiled elsewhere, so its
// code and globals are asked. The GIL held; leaves no error set.
bool is_logging_method(PyObject* f, const char* qualname);

// Installs the vt::log sink once per process (later calls do nothing). Each
// record goes to logging.getLogger(record.logger).log(level, message) under
// the GIL, from any thread; exc_text follows the message on a new line.
// While the interpreter is down or finalising, records are dropped.
void install_log_sink();

}  // namespace vt::bind
