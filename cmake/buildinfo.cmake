# Writes OUT with the source revision and whether the working tree had uncommitted changes.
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
endif()
file(WRITE "${OUT}.tmp" "// Generated at build time; do not edit.\nnamespace tp::buildinfo {\nextern const char kRevision[] = \"${rev}\";\nextern const bool kModified = ${modified};\n}  // namespace tp::buildinfo\n")
file(COPY_FILE "${OUT}.tmp" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.tmp")
