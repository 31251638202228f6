# Arrow IPC interop: what the columnar layer writes (a framed Schema message and an IPC file)
# is read back by apache-arrow, and the committed reader fixtures can be regenerated.
if(QUORVEL_INTEROP_ENABLED)
  add_executable(quorvel_ipc_write_samples "${CMAKE_CURRENT_LIST_DIR}/ipc_write_samples.cpp")
  target_link_libraries(quorvel_ipc_write_samples PRIVATE quorvel_columnar nlohmann_json::nlohmann_json)
  set(ipc_samples_dir "${CMAKE_CURRENT_BINARY_DIR}/ipc_samples")
  add_test(NAME interop_ipc_write_samples
           COMMAND quorvel_ipc_write_samples "${ipc_samples_dir}")
  add_test(NAME interop_ipc_read_by_apache_arrow
           COMMAND "${NODE_EXECUTABLE}" "${QUORVEL_INTEROP_DIR}/check_ipc_samples.mjs" "${ipc_samples_dir}"
           WORKING_DIRECTORY "${QUORVEL_INTEROP_DIR}")
  set_tests_properties(interop_ipc_write_samples PROPERTIES LABELS interop FIXTURES_SETUP ipc_samples)
  set_tests_properties(interop_ipc_read_by_apache_arrow PROPERTIES LABELS interop FIXTURES_REQUIRED ipc_samples)
  # The fixture generator still runs with the pinned apache-arrow (into a scratch folder, so
  # the committed fixtures are only replaced on purpose).
  add_test(NAME interop_ipc_fixture_generator
           COMMAND "${NODE_EXECUTABLE}" "${QUORVEL_INTEROP_DIR}/gen_ipc_fixtures.mjs"
                   "${CMAKE_CURRENT_BINARY_DIR}/ipc_fixtures"
           WORKING_DIRECTORY "${QUORVEL_INTEROP_DIR}")
  set_tests_properties(interop_ipc_fixture_generator PROPERTIES LABELS interop FIXTURES_SETUP ipc_fixtures)
  # The committed fixtures are exactly what the generator writes.
  set(compare_script "${CMAKE_CURRENT_BINARY_DIR}/compare_ipc_fixtures.cmake")
  file(WRITE "${compare_script}" [=[
file(GLOB committed RELATIVE "${COMMITTED}" "${COMMITTED}/*")
file(GLOB generated RELATIVE "${GENERATED}" "${GENERATED}/*")
if(NOT committed STREQUAL generated)
  message(FATAL_ERROR "fixture files differ: committed ${committed}, generated ${generated}")
endif()
foreach(name ${committed})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${COMMITTED}/${name}" "${GENERATED}/${name}"
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${name} differs from what tests/interop/gen_ipc_fixtures.mjs writes; regenerate it")
  endif()
endforeach()
]=])
  add_test(NAME interop_ipc_fixtures_up_to_date
           COMMAND "${CMAKE_COMMAND}" -DCOMMITTED=${CMAKE_SOURCE_DIR}/columnar/tests/data/ipc
                   -DGENERATED=${CMAKE_CURRENT_BINARY_DIR}/ipc_fixtures -P "${compare_script}")
  set_tests_properties(interop_ipc_fixtures_up_to_date PROPERTIES LABELS interop FIXTURES_REQUIRED ipc_fixtures)
endif()
