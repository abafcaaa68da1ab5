# Writes OUT with the build stamp: commit time (YYYYMMDDhhmmss, UTC), a dot and
# the 40-digit revision; empty when SRC is not a git checkout. The file is only
# rewritten when the stamp changes, so unchanged checkouts do not relink.
set(stamp "")
execute_process(COMMAND git -C ${SRC} rev-parse HEAD
  OUTPUT_VARIABLE rev RESULT_VARIABLE rc ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC
      git -C ${SRC} show -s --format=%cd --date=format-local:%Y%m%d%H%M%S HEAD
    OUTPUT_VARIABLE when ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(when MATCHES "^[0-9]+$")
    set(stamp "${when}.${rev}")
  endif()
endif()
set(content "// generated\nextern const char kBuildStamp[];\nconst char kBuildStamp[] = \"${stamp}\";\n")
if(EXISTS ${OUT})
  file(READ ${OUT} old)
endif()
if(NOT "${old}" STREQUAL "${content}")
  file(WRITE ${OUT} "${content}")
endif()
