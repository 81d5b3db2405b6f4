#include "vt/errors.hpp"

namespace vt {

Error::~Error() = default;

}  // namespace vt
