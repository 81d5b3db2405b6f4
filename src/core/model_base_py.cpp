// core.model_base: the base of every validated record (configuration
// sections, outside records): BaseModel, SecretStr and ValidationError, made
// once per process here; record classes come from bind/model.hpp.
#include <pybind11/pybind11.h>

#include "bind/model.hpp"
#include "bind/module.hpp"

PYBIND11_MODULE(model_base, m) {
  vt::bind::install_common(m);
  m.doc() = "Validated records: BaseModel, SecretStr and ValidationError (a ValueError).";
  vt::bind::model::create_base(m);
}
