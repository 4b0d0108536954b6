// The coded part of an error link (see errors.h and package apierr): a stable code, an English
// message and named params. Kept apart from errors.h so that only the code that reads or makes a
// coded part pulls in Boost.JSON's object.
//
// Thread-safety: a plain value, immutable once made.
#pragma once

#include <string>

#include <boost/json/object.hpp>

#include "internal/base/errors.h"

namespace tp {

struct CodedInfo {
  std::string Code;
  std::string Msg;
  boost::json::object Params;  // empty means "no params"
};

}  // namespace tp
