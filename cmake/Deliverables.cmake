# One line per deliverable: module name, binding sources, deliverables it imports.
