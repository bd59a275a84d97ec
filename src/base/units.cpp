/*
 * Validates a units object after construction, since the constructor accepts any t_per_bin
 * unchecked.
 */
#include "base/units.h"

#include <cmath>

#include "base/error.h"

namespace tessaly {

void units::check() const {
  if (!(std::isfinite(t_per_bin_) && t_per_bin_ >= 1.0))
    stopf("t_per_bin must be a finite number of at least 1, not %g",
          t_per_bin_);
}

}  // namespace tessaly
