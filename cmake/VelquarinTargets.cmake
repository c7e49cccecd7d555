# velquarin_add_folders(<folders...>)
# Adds each folder's build file. A folder without one stops the configuration,
# so a lost or misnamed CMakeLists.txt cannot drop a library or its tests
# unnoticed.
function(velquarin_add_folders)
  foreach(velquarin_folder IN LISTS ARGN)
    if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${velquarin_folder}/CMakeLists.txt)
      message(FATAL_ERROR "${velquarin_folder}/CMakeLists.txt is missing: every listed folder needs its build file")
    endif()
    add_subdirectory(${velquarin_folder})
  endforeach()
endfunction()

# velquarin_headers(<target>)
# Makes the calling folder's headers reachable as "<folder>/<header>.h" (the
# folder's path below src/, lib/ or tests/) to <target> and to whatever links
# it, and nothing else: the include folder is one of the target's own in the
# build tree, holding a single link to the source folder. A library thus sees
# its own headers and those of the libraries it links, so an include that
# reaches up or across the layers fails to compile.
function(velquarin_headers target)
  file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX MATCH "^[^/]+/(.+)$" matched ${relative})
  set(folder ${CMAKE_MATCH_1})
  set(root ${PROJECT_BINARY_DIR}/include/${target})
  velquarin_link_into(${root}/${folder} ${CMAKE_CURRENT_SOURCE_DIR})
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# velquarin_share_header(<target> <folder/header.h>)
# Lets <target> and what links it see one header of a library it does not
# link: an exception to the layers, named where it is made.
function(velquarin_share_header target header)
  set(root ${PROJECT_BINARY_DIR}/include/${target}.shared)
  string(REGEX MATCH "^(src|lib)/(.+)$" matched ${header})
  set(folder_header ${CMAKE_MATCH_2})
  velquarin_link_into(${root}/${folder_header} ${PROJECT_SOURCE_DIR}/${header})
  target_include_directories(${target} PUBLIC ${root})
endfunction()

function(velquarin_link_into link original)
  get_filename_component(parent ${link} DIRECTORY)
  file(MAKE_DIRECTORY ${parent})
  file(CREATE_LINK ${original} ${link} SYMBOLIC)
endfunction()

# velquarin_library(<name> [LIBS <libraries...>])
# One static library from every .cpp in the calling folder.
function(velquarin_library name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  velquarin_headers(${name})
endfunction()

# velquarin_test(<name> [LIBS <libraries...>])
# One GoogleTest executable from every .cpp in the calling folder.
# Test suites whose name ends in "Integration" start outside services (a sound
# server, a display, the program itself) and are labelled "integration"; all
# others are labelled "unit". The sanitizer build runs the unit label.
function(velquarin_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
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
