// Forwards vt::log records to Python's logging, so the host's handlers and
// pytest's caplog see them.
#pragma once

namespace vt::bind {

// Installs the vt::log sink once per process (later calls do nothing). Each
// record goes to logging.getLogger(record.logger).log(level, message) under
// the GIL, from any thread; exc_text follows the message on a new line.
// While the interpreter is down or finalising, records are dropped.
void install_log_sink();

}  // namespace vt::bind
