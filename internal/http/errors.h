// The fixed errors of package http, in one list: constants recognised by identity anywhere in an
// error chain (`tp::Is(err, http::ErrTimeout)`).
//
// Thread-safety: constants; safe from any thread and from static initialisation of any file.
#pragma once

#include "internal/base/errors.h"

namespace tp::http {

// A body read beyond its limit.
inline constexpr Fixed ErrBodyTooLarge{"http: request body too large"};
// A body read that the server's request memory cannot take now (ServerConfig::RequestMemory); the
// handler's reply is then replaced by 503 "common.busy".
inline constexpr Fixed ErrServerBusy{"http: server busy"};
// A body read whose judge refused the request at the body's end (Request::JudgeAtBodyEnd): the
// judge has answered the request.
inline constexpr Fixed ErrRequestRefused{"http: request refused at the end of its body"};
// Wrapped by every time-out of the client.
inline constexpr Fixed ErrTimeout{"timeout awaiting response"};

}  // namespace tp::http
