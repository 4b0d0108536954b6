// The fixed errors of package netguard, in one list: constants recognised by identity anywhere in an
// error chain (`tp::Is(err, netguard::ErrBlocked)`).
//
// Thread-safety: constants; safe from any thread and from static initialisation of any file.
#pragma once

#include "internal/base/errors.h"

namespace tp::netguard {

// A connection to a link-local or cloud metadata address was refused.
inline constexpr Fixed ErrBlocked{"connections to link-local and cloud metadata addresses are not allowed"};

}  // namespace tp::netguard
