# The align command's Parquet output on the shared direct-RNA and DNA reads, read back by the
# independent readers and compared with its JSON-lines output: one test per dataset and
# alignment type, so that ctest runs them side by side (each runs its type at every output
# level, single- and multi-threaded).
if(QUORVEL_INTEROP_ENABLED)
  foreach(run rna002:query rna002:reference rna002:both dna_r10:reference dna_r10:both)
    string(REPLACE ":" ";" parts "${run}")
    list(GET parts 0 dataset)
    list(GET parts 1 type)
    set(test interop_align_output_${dataset}_${type})
    add_test(NAME ${test}
             COMMAND "${NODE_EXECUTABLE}" "${QUORVEL_INTEROP_DIR}/check_align_output.mjs" "$<TARGET_FILE:quorvel>"
                     "${QUORVEL_SHARED_DATA_DIR}" "${CMAKE_CURRENT_BINARY_DIR}/align_output/${dataset}_${type}"
                     ${dataset} ${type})
    set_tests_properties(${test} PROPERTIES LABELS interop SKIP_RETURN_CODE 77 TIMEOUT 600)
  endforeach()
endif()
# Without the shared data the check skips (77), and fails in continuous integration (CI=true).
if(QUORVEL_INTEROP_ENABLED)
  set(absent_work "${CMAKE_CURRENT_BINARY_DIR}/align_output_absent_data")
  set(absent_run "${NODE_EXECUTABLE}" "${QUORVEL_INTEROP_DIR}/check_align_output.mjs" "$<TARGET_FILE:quorvel>"
                 "${QUORVEL_SHARED_DATA_DIR}" "${absent_work}/work" rna002 query)
  string(JOIN "|" absent_run ${absent_run})
  add_test(NAME interop_align_output_absent_data_fails_in_ci
           COMMAND "${CMAKE_COMMAND}" "-DWORK=${absent_work}" "-DNODE_RUNS=${absent_run}"
                   -P "${CMAKE_SOURCE_DIR}/testing/absent_shared_data.cmake")
  set_tests_properties(interop_align_output_absent_data_fails_in_ci PROPERTIES LABELS interop)
endif()
