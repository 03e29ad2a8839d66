// Exception types that the library and its sibling modules share. The library's own exception
// hierarchy (base/exceptions.h) builds on these; the modules see nothing else of it.
#pragma once

#include "qmo/module.h"

namespace qmo::exceptions {

// Exceptions deriving from this marker pass through generic handlers untouched (for example the
// cancellation of a task).
class QMO_MODULE_EXPORT special_handlig_exception_base {
 public:
  virtual ~special_handlig_exception_base() = default;
};

}  // namespace qmo::exceptions
