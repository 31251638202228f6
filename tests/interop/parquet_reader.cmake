# Parquet reader interop: the fixture generator writes its files afresh with the pinned
# independent writers (parquet-wasm, DuckDB) into a scratch folder, and the reader's fixture
# test reads them there (the committed copies are read by the unit test).
if(QUORVEL_INTEROP_ENABLED)
  set(parquet_reader_fixtures_dir "${CMAKE_CURRENT_BINARY_DIR}/parquet_reader_fixtures")
  add_test(NAME interop_parquet_reader_fixture_generator
           COMMAND "${NODE_EXECUTABLE}" "${QUORVEL_INTEROP_DIR}/gen_parquet_fixtures.mjs" "${parquet_reader_fixtures_dir}"
           WORKING_DIRECTORY "${QUORVEL_INTEROP_DIR}")
  set_tests_properties(interop_parquet_reader_fixture_generator PROPERTIES
                       LABELS interop FIXTURES_SETUP parquet_reader_fixtures)
  add_test(NAME interop_parquet_reader_reads_independent_writers
           COMMAND quorvel_columnar_parquet_reader_fixtures_test)
  set_tests_properties(interop_parquet_reader_reads_independent_writers PROPERTIES
                       LABELS interop FIXTURES_REQUIRED parquet_reader_fixtures
                       ENVIRONMENT "QUORVEL_PARQUET_FIXTURES=${parquet_reader_fixtures_dir}")
endif()
# The committed fixtures are exactly what the generator writes (the writers are pinned).
if(QUORVEL_INTEROP_ENABLED)
  set(parquet_compare_script "${CMAKE_CURRENT_BINARY_DIR}/compare_parquet_reader_fixtures.cmake")
  file(WRITE "${parquet_compare_script}" [=[
file(GLOB committed RELATIVE "${COMMITTED}" "${COMMITTED}/*")
file(GLOB generated RELATIVE "${GENERATED}" "${GENERATED}/*")
if(NOT committed STREQUAL generated)
  message(FATAL_ERROR "fixture files differ: committed ${committed}, generated ${generated}")
endif()
foreach(name ${committed})
  execute_process(COMMAND "${CMAKE_COMMAND}" -E compare_files "${COMMITTED}/${name}" "${GENERATED}/${name}"
                  RESULT_VARIABLE differs)
  if(differs)
    message(FATAL_ERROR "${name} differs from what tests/interop/gen_parquet_fixtures.mjs writes; regenerate it")
  endif()
endforeach()
]=])
  add_test(NAME interop_parquet_reader_fixtures_up_to_date
           COMMAND "${CMAKE_COMMAND}" -DCOMMITTED=${CMAKE_SOURCE_DIR}/columnar/tests/data/parquet
                   -DGENERATED=${parquet_reader_fixtures_dir} -P "${parquet_compare_script}")
  set_tests_properties(interop_parquet_reader_fixtures_up_to_date PROPERTIES
                       LABELS interop FIXTURES_REQUIRED parquet_reader_fixtures)
endif()
