// The prompt records as the bindings hold them: the host's own values,
// unconverted. Shared by the spec module (which registers the classes) and
// the library (which reads and builds them).
#pragma once

#include <pybind11/pybind11.h>

namespace vt::prompts::pyb {

struct OutputContractObj {
  pybind11::object kind, schema, strict, description, name, metadata;
};

struct PromptSpecObj {
  pybind11::object role, instruction, data, formatting_instruction, final_instruction, context, examples,
      output_contract, variant, metadata;
};

}  // namespace vt::prompts::pyb
