#pragma once
// Error values shared between the engine and the stores behind its hooks,
// compared by identity (base::Error::Is).

#include "base/error.hpp"

namespace hearth {

// A storage hook's answer for an event it already holds: the engine counts
// the event as accepted and does not broadcast it again.
const base::Error& ErrDupEvent();

}  // namespace hearth
