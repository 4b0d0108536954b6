// Helpers shared by the files of package http; not for other packages.
#pragma once

#include <sys/types.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "internal/http/http.h"

namespace tp::http::internal {

// Percent-decodes in into out ("+" becomes a blank when plusAsSpace); false on a malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plusAsSpace);

using http::IsTokenChar;

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

// The raw (still escaped) path of a request target: "/a%2Fb?x" gives "/a%2Fb"; an absolute target
// "http://host/p?q" gives "/p"; "" when the target has no path.
std::string_view TargetPath(std::string_view target);

// The file and the offset in it that hold body, when body lies within bytes given to
// RegisterStatic and such a file was found or made (staticfile.cc); the file stays open for the
// life of the program.
std::optional<std::pair<int, off_t>> StaticFile(std::string_view body);

}  // namespace tp::http::internal
