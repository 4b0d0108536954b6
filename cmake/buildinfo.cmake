# Writes OUT with the source revision, whether the working tree had uncommitted changes, and the
# build date: the day (UTC) of the commit that is built, so that a rebuild of the same commit gives
# the same program; without a known commit, SOURCE_DATE_EPOCH when the environment sets it, else
# the day of the build.
execute_process(COMMAND git -C "${SRC}" rev-parse HEAD OUTPUT_VARIABLE rev
                OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  set(rev "")
endif()
set(modified "false")
if(NOT rev STREQUAL "")
  execute_process(COMMAND git -C "${SRC}" status --porcelain --untracked-files=no
                  OUTPUT_VARIABLE st ERROR_QUIET)
  if(NOT st STREQUAL "")
    set(modified "true")
  endif()
  execute_process(COMMAND git -C "${SRC}" show -s --format=%ct HEAD OUTPUT_VARIABLE committed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
  if(rc EQUAL 0 AND committed MATCHES "^[0-9]+$")
    # string(TIMESTAMP) takes its time from SOURCE_DATE_EPOCH when that is set.
    set(ENV{SOURCE_DATE_EPOCH} "${committed}")
  endif()
endif()
string(TIMESTAMP built "%Y-%m-%d" UTC)
file(WRITE "${OUT}.tmp" "// Generated at build time; do not edit.\nnamespace tp::buildinfo {\nextern const char kRevision[] = \"${rev}\";\nextern const bool kModified = ${modified};\nextern const char kBuildDate[] = \"${built}\";\n}  // namespace tp::buildinfo\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
