# `cmake --install` of a build into a fresh folder: bin/ with the programs that were built,
# sql/ with the schema and the reports, example.env beside them; the installed orvane-export
# reads its .env from that folder, wherever it is started.
#   cmake -DBUILD=<build folder> -DPREFIX=<empty folder> -P install_test.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD}" --prefix "${PREFIX}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${status}):\n${out}${err}")
endif()
foreach(file bin/orvane-export sql/01_schema.sql sql/02_reports.sql example.env)
  if(NOT EXISTS "${PREFIX}/${file}")
    message(FATAL_ERROR "${file} is not installed")
  endif()
endforeach()
if(EXISTS "${PREFIX}/.env")
  message(FATAL_ERROR "a .env is installed: the settings are the user's")
endif()

# The example as the user's first .env: the program started from elsewhere finds it, and its
# one blank that must be filled in is named with that file.
file(COPY_FILE "${PREFIX}/example.env" "${PREFIX}/.env")
execute_process(COMMAND env -u TALLY_COMPANY -u TALLY_URL "${PREFIX}/bin/orvane-export" --dry-run
                WORKING_DIRECTORY "${BUILD}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "TALLY_COMPANY is empty in the settings file ${PREFIX}/.env")
string(FIND "${err}" "${expected}" at)
if(NOT status EQUAL 2 OR at EQUAL -1)
  message(FATAL_ERROR "the installed orvane-export with the example settings: status ${status}, expected 2 and "
                      "'${expected}'; said:\n${out}${err}")
endif()
file(REMOVE_RECURSE "${PREFIX}")
