// The facts of the build, fixed when the program is built (cmake/buildinfo.cmake writes them into
// the generated source of the tp_buildinfo library, which a user of this header links).
// Thread-safety: constants.
#pragma once

namespace tp::buildinfo {

// The full revision of the commit built, "" when none is known.
extern const char kRevision[];
// Whether the working tree had uncommitted changes.
extern const bool kModified;
// The day (UTC, year-month-day) of the commit built, or of the build when no commit is known.
extern const char kBuildDate[];

}  // namespace tp::buildinfo
