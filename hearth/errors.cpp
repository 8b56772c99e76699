/*
 * Builds the duplicate error once, so that comparison by identity holds.
 */
#include "hearth/errors.hpp"

namespace hearth {

const base::Error& ErrDupEvent() {
  static const base::Error err("duplicate: event already exists");
  return err;
}

}  // namespace hearth
