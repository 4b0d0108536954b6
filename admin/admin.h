// The single-page front end's built files, compiled into the program.
#pragma once

#include <optional>
#include <string_view>

#include "internal/base/filetree.h"

namespace tp::admin {

// The files of the front end's "dist" folder, or nothing when the program was built without them;
// the hashed scripts, stylesheet and catalogues also in gzip- and brotli-compressed forms
// (FileTree::OpenGzipped, FileTree::OpenBrotli).
std::optional<FileTree> FS();

// The visual-editor script of the preview documents (visual/dist/preview-editor.js), or nothing
// when the program was built without it.
std::optional<std::string_view> VisualScript();

}  // namespace tp::admin
