// The fixed errors of package http, in one list: constants recognised by identity anywhere in an
// error chain (`tp::Is(err, http::ErrTimeout)`).
//
// Thread-safety: constants; safe from any thread and from static initialisation of any file.
#pragma once

#include "internal/base/errors.h"

namespace tp::http {

// A body read beyond its limit.
inline constexpr Fixed ErrBodyTooLarge{"http: request body too large"};
// Wrapped by every time-out of the client.
inline constexpr Fixed ErrTimeout{"timeout awaiting response"};

}  // namespace tp::http
