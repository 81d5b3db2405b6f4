"""The domain product's database module."""

import core as _core  # noqa: F401  (interpreter check and signature pass)
