# Runs one benchmark program in the short mode for the test suite: it must end with status 0
# (every benchmark ran and every ratio was printed) and leave nothing in its temporary folder.
# cmake -DPROGRAM=<path> -DFOLDER=<empty folder to use as TMPDIR> -P run_short.cmake
file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
set(ENV{TMPDIR} "${FOLDER}")
set(ENV{VLM_BENCH_SHORT} 1)
execute_process(COMMAND "${PROGRAM}" --benchmark_min_time=0.001
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} ended with ${result}:\n${output}")
endif()
file(GLOB left "${FOLDER}/*")
if(left)
  message(FATAL_ERROR "${PROGRAM} left files behind: ${left}\n${output}")
endif()
file(REMOVE_RECURSE "${FOLDER}")
