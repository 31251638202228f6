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
