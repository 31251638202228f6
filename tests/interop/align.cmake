# The align command's Parquet output on the shared direct-RNA reads, read back by the
# independent readers and compared with its JSON-lines output.
if(QUORVEL_INTEROP_ENABLED)
  add_test(NAME interop_align_output
           COMMAND "${NODE_EXECUTABLE}" "${QUORVEL_INTEROP_DIR}/check_align_output.mjs" "$<TARGET_FILE:quorvel>"
                   "${QUORVEL_SHARED_DATA_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/align_output")
  set_tests_properties(interop_align_output PROPERTIES LABELS interop SKIP_RETURN_CODE 77 TIMEOUT 600)
endif()
