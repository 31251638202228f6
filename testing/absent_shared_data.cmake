# A test that needs the shared data skips where it is absent, and fails instead in continuous
# integration (CI=true), where every test must run. Each program given runs twice with
# QUORVEL_SHARED_DATA at an empty folder, without CI and with CI=true:
#   cmake -DWORK=<folder> [-DGTEST_RUNS=<program>|<filter>,...] [-DNODE_RUNS=<command>,...] -P absent_shared_data.cmake
# GTEST_RUNS: GoogleTest programs, each with the filter of a test that needs the shared data
# (skipped, then failed); NODE_RUNS: commands ("|" between their words) whose exit status says
# the same (77, then 1).
set(empty "${WORK}/empty")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${empty}")
set(faults "")

# Runs `words` (a list) with CI unset (ci empty) or CI=true; `status` and `output` set.
function(run_absent words ci)
  if(ci)
    set(env CI=true)
  else()
    set(env --unset=CI)
  endif()
  execute_process(COMMAND "${CMAKE_COMMAND}" -E env ${env} "QUORVEL_SHARED_DATA=${empty}" ${words}
                  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(status "${result}" PARENT_SCOPE)
  set(output "${out}" PARENT_SCOPE)
endfunction()

string(REPLACE "," ";" GTEST_RUNS "${GTEST_RUNS}")
string(REPLACE "," ";" NODE_RUNS "${NODE_RUNS}")
foreach(run ${GTEST_RUNS})
  string(REPLACE "|" ";" parts "${run}")
  list(GET parts 0 program)
  list(GET parts 1 filter)
  set(words "${program}" "--gtest_filter=${filter}")
  run_absent("${words}" "")
  if(NOT status EQUAL 0 OR NOT output MATCHES "\\[  SKIPPED \\] ${filter}" OR output MATCHES "\\[  FAILED  \\]")
    string(APPEND faults "without CI, ${filter} must skip (status ${status}):\n${output}\n")
  endif()
  run_absent("${words}" true)
  if(status EQUAL 0 OR NOT output MATCHES "\\[  FAILED  \\] ${filter}" OR NOT output MATCHES "CI is set")
    string(APPEND faults "with CI=true, ${filter} must fail for the absent data (status ${status}):\n${output}\n")
  endif()
endforeach()

foreach(run ${NODE_RUNS})
  string(REPLACE "|" ";" words "${run}")
  run_absent("${words}" "")
  if(NOT status EQUAL 77)
    string(APPEND faults "without CI, ${run} must exit with 77 (skipped), not ${status}:\n${output}\n")
  endif()
  run_absent("${words}" true)
  if(NOT status EQUAL 1)
    string(APPEND faults "with CI=true, ${run} must exit with 1, not ${status}:\n${output}\n")
  endif()
endforeach()

if(faults)
  message(FATAL_ERROR "${faults}")
endif()
message(STATUS "every test that needs the absent shared data skipped without CI and failed with CI=true")
