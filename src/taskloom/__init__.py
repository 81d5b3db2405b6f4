"""The embedded agent framework layer the core modules run on."""

import core as _core  # noqa: F401  (interpreter check and signature pass)
