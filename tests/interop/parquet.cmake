# Parquet files written by the columnar layer (every column shape of the align and reformat
# outputs), read back by three independent readers: DuckDB, parquet-wasm and hyparquet.
add_executable(quorvel_parquet_interop_writer
  "${CMAKE_SOURCE_DIR}/columnar/tests/interop_writer/parquet_interop_writer.cpp")
target_link_libraries(quorvel_parquet_interop_writer PRIVATE quorvel_columnar nlohmann_json::nlohmann_json)

if(QUORVEL_INTEROP_ENABLED)
  set(parquet_interop_dir "${CMAKE_CURRENT_BINARY_DIR}/parquet_files")
  add_test(NAME interop_parquet_write
           COMMAND quorvel_parquet_interop_writer "${parquet_interop_dir}")
  add_test(NAME interop_parquet_read
           COMMAND "${NODE_EXECUTABLE}" "${QUORVEL_INTEROP_DIR}/check_parquet.mjs" "${parquet_interop_dir}")
  set_tests_properties(interop_parquet_write PROPERTIES LABELS interop FIXTURES_SETUP quorvel_parquet_files)
  set_tests_properties(interop_parquet_read PROPERTIES LABELS interop FIXTURES_REQUIRED quorvel_parquet_files
                       TIMEOUT 600)
endif()
