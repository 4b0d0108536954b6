// The single-page front end's built files, compiled into the program.
#pragma once

#include <optional>

#include "internal/base/filetree.h"

namespace tp::admin {

// The files of the front end's "dist" folder, or nothing when the program was built without them.
std::optional<FileTree> FS();

}  // namespace tp::admin
