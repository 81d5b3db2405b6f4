"""The embedded agent framework layer the core modules run on."""

import core as _core  # noqa: F401  (interpreter check and signature pass)

import logging as _logging

# A library leaves output to the host: without its own logging set-up the
# records go nowhere rather than to stderr.
_logging.getLogger("taskloom").addHandler(_logging.NullHandler())
