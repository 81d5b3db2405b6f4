# One line per deliverable: module name, binding sources, deliverables it imports.
vt_add_deliverable(core.tenancy_scope
  SOURCES src/core/tenancy_scope_py.cpp)
vt_add_deliverable(core.utils.sanitize
  SOURCES src/core/utils/sanitize_py.cpp)
vt_add_deliverable(core.crypto.digest_chain
  SOURCES src/core/crypto/digest_chain_py.cpp)
