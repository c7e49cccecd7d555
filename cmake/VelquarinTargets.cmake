# velquarin_library(<name> [LIBS <libraries...>])
# One static library from every .cpp in the calling folder; an empty folder
# gives an interface library so that dependents can already link to it.
function(velquarin_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/lib)
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
  endif()
endfunction()

# velquarin_test(<name> [LIBS <libraries...>])
# One GoogleTest executable from every .cpp in the calling folder.
# Test suites whose name ends in "Integration" start outside services (a sound
# server, a display, the program itself) and are labelled "integration"; all
# others are labelled "unit". The sanitizer build runs the unit label.
function(velquarin_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} velquarin_test_support GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    TEST_FILTER "-*Integration.*"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS unit TIMEOUT 600)
  gtest_discover_tests(${name}
    TEST_FILTER "*Integration.*"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS integration TIMEOUT 900)
endfunction()

# velquarin_test_cpu_paths(<name> EXCLUDE <gtest patterns, colon-separated>)
# Registers the unit tests of <name> but those EXCLUDE names once more for each
# kernel path below the best one (avx2-vnni, avx2, scalar), with
# VELQUARIN_CPU_PATH set and OpenBLAS held to the kernels such a processor
# takes, named "<test>.<path>" and labelled "unit-cpu-<path>" (which
# `ctest -L unit` takes too).
# A path this processor lacks runs on the best one it has.
function(velquarin_test_cpu_paths name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "" ${ARGN})
  foreach(path avx2-vnni avx2 scalar)
    if(path STREQUAL "scalar")
      set(blas Sandybridge)
    else()
      set(blas Haswell)
    endif()
    gtest_discover_tests(${name}
      TEST_FILTER "-${ARG_EXCLUDE}:*Integration.*"
      TEST_SUFFIX ".${path}"
      DISCOVERY_TIMEOUT 60
      # One value per property: discovery splits lists apart.
      PROPERTIES LABELS "unit-cpu-${path}" TIMEOUT 600
        ENVIRONMENT "VELQUARIN_CPU_PATH=${path}"
        ENVIRONMENT_MODIFICATION "OPENBLAS_CORETYPE=set:${blas}")
  endforeach()
endfunction()
