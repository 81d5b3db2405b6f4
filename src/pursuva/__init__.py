"""The domain product's database module."""

import core as _core  # noqa: F401  (interpreter check and signature pass)

import logging as _logging

# A library leaves output to the host: without its own logging set-up the
# records go nowhere rather than to stderr.
_logging.getLogger("pursuva").addHandler(_logging.NullHandler())
