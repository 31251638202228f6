# libFuzzer targets (QUORVEL_BUILD_FUZZ), built with QUORVEL_SANITIZE=ON (CI: in build/sanitize).
#
# With clang, -fsanitize=fuzzer instruments and links as usual. clang 14 cannot compile the
# C++23 library headers the project uses (std::expected), so with g++ every project source is
# compiled with -fsanitize-coverage=trace-pc,trace-cmp and linked with libFuzzer's runtime from
# libclang-rt-14-dev: the comparisons feed libFuzzer's value profile directly, and the blocks
# reach its coverage through testing/fuzz/trace_pc_counters.cpp (libFuzzer's own handler of
# trace-pc only refuses it, so the build links a copy of the runtime where that handler is local).
#
# Every fuzz target is listed in <build>/fuzz_targets.tsv (name, program, seed folders, options,
# regression folder, fixed run count), which scripts/fuzz.sh reads.

# quorvel_fuzz_seed_maker(<name> SOURCES ... LIBRARIES ...)
# A program that writes a seed corpus from the project's own writers (run by hand, see README).
function(quorvel_fuzz_seed_maker name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/testing/fuzz")
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
  target_compile_options(${name} PRIVATE ${QUORVEL_TEST_OPT_FLAGS})
  if(TARGET quorvel_fuzz)
    add_dependencies(quorvel_fuzz ${name})
  endif()
endfunction()

if(NOT QUORVEL_BUILD_FUZZ)
  function(quorvel_fuzz_target)
  endfunction()
  function(quorvel_fuzz_write_manifest)
  endfunction()
  return()
endif()

if(NOT QUORVEL_SANITIZE)
  message(FATAL_ERROR "QUORVEL_BUILD_FUZZ needs QUORVEL_SANITIZE=ON")
endif()

add_custom_target(quorvel_fuzz)
set_property(GLOBAL PROPERTY QUORVEL_FUZZ_MANIFEST "")

if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-fsanitize=fuzzer-no-link)
  set(QUORVEL_FUZZ_LINK_OPTIONS -fsanitize=fuzzer)
  set(QUORVEL_FUZZ_LINK_LIBRARIES "")
else()
  file(GLOB libfuzzer_candidates "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a")
  if(libfuzzer_candidates)
    list(SORT libfuzzer_candidates ORDER DESCENDING)
    list(GET libfuzzer_candidates 0 libfuzzer_runtime)
  endif()
  if(NOT libfuzzer_runtime)
    message(FATAL_ERROR "QUORVEL_BUILD_FUZZ: libFuzzer runtime not found (install libclang-rt-14-dev)")
  endif()
  find_program(QUORVEL_OBJCOPY NAMES objcopy REQUIRED)
  set(local_runtime "${CMAKE_BINARY_DIR}/fuzz_runtime/libfuzzer_local_trace_pc.a")
  add_custom_command(OUTPUT "${local_runtime}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${CMAKE_BINARY_DIR}/fuzz_runtime"
    COMMAND "${QUORVEL_OBJCOPY}" --localize-symbol=__sanitizer_cov_trace_pc "${libfuzzer_runtime}" "${local_runtime}"
    DEPENDS "${libfuzzer_runtime}" COMMENT "libFuzzer runtime without its trace-pc handler" VERBATIM)
  add_custom_target(quorvel_fuzz_runtime DEPENDS "${local_runtime}")

  # The shim is compiled before the instrumentation flags are set, so it is not instrumented.
  # Every program of this build folder links it through quorvel_helper (tests and tools are
  # instrumented like the rest); only fuzz targets link libFuzzer.
  add_library(quorvel_fuzz_coverage STATIC "${CMAKE_SOURCE_DIR}/testing/fuzz/trace_pc_counters.cpp")
  target_compile_options(quorvel_fuzz_coverage PRIVATE -fno-sanitize=all)
  add_compile_options(-fsanitize-coverage=trace-pc,trace-cmp)
  set(QUORVEL_FUZZ_LINK_OPTIONS "")
  set(QUORVEL_FUZZ_LINK_LIBRARIES "${local_runtime}" ${CMAKE_DL_LIBS} Threads::Threads)
endif()

# quorvel_fuzz_target(<name> SOURCES ... LIBRARIES ... [SEEDS dir...] [OPTIONS flag...]
#                     REGRESSIONS dir RUNS count)
# A libFuzzer program; SEEDS are folders (relative to the calling folder) whose files start
# every run, OPTIONS the libFuzzer flags every run uses. REGRESSIONS is the folder of inputs
# that once failed (it may not exist yet): they are replayed and start every run as the seeds
# do. RUNS is the number of executions of CI's fixed run (scripts/fuzz.sh --fixed), chosen so
# that it takes a few seconds on a free core and about 15 s with every core busy.
function(quorvel_fuzz_target name)
  cmake_parse_arguments(ARG "" "REGRESSIONS;RUNS" "SOURCES;LIBRARIES;SEEDS;OPTIONS" ${ARGN})
  if(NOT ARG_REGRESSIONS OR NOT ARG_RUNS)
    message(FATAL_ERROR "quorvel_fuzz_target(${name}) needs REGRESSIONS and RUNS")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/testing/fuzz")
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} ${QUORVEL_FUZZ_LINK_LIBRARIES})
  target_link_options(${name} PRIVATE ${QUORVEL_FUZZ_LINK_OPTIONS})
  if(TARGET quorvel_fuzz_runtime)
    add_dependencies(${name} quorvel_fuzz_runtime)
  endif()
  add_dependencies(quorvel_fuzz ${name})
  set(seeds "")
  foreach(dir ${ARG_SEEDS})
    get_filename_component(abs "${dir}" ABSOLUTE)
    list(APPEND seeds "${abs}")
  endforeach()
  list(JOIN seeds " " seeds)
  list(JOIN ARG_OPTIONS " " options)
  get_filename_component(regressions "${ARG_REGRESSIONS}" ABSOLUTE)
  set_property(GLOBAL APPEND_STRING PROPERTY QUORVEL_FUZZ_MANIFEST
               "${name}\t$<TARGET_FILE:${name}>\t${seeds}\t${options}\t${regressions}\t${ARG_RUNS}\n")
endfunction()

# Writes the manifest once every folder has added its targets (called at the end of the top
# CMakeLists.txt).
function(quorvel_fuzz_write_manifest)
  get_property(manifest GLOBAL PROPERTY QUORVEL_FUZZ_MANIFEST)
  file(GENERATE OUTPUT "${CMAKE_BINARY_DIR}/fuzz_targets.tsv" CONTENT "${manifest}")
endfunction()
