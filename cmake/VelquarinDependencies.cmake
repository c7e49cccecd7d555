# Every external dependency, found once for all folders.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(Boost 1.81 REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(X11 REQUIRED)
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(OPENBLAS REQUIRED IMPORTED_TARGET openblas)

find_package(wxWidgets 3.2 REQUIRED COMPONENTS core base)

if(VELQUARIN_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(VELQUARIN_BENCH)
  find_package(benchmark REQUIRED)
endif()

# Tests with a NumPy reference need an interpreter that has NumPy; the first
# python3 on the PATH may not be Debian's.
function(velquarin_python_has_numpy result candidate)
  execute_process(COMMAND ${candidate} -c "import numpy"
                  RESULT_VARIABLE status OUTPUT_QUIET ERROR_QUIET)
  if(NOT status EQUAL 0)
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()
find_program(VELQUARIN_NUMPY_PYTHON NAMES python3
             VALIDATOR velquarin_python_has_numpy
             PATHS /usr/bin NO_CACHE)
if(NOT VELQUARIN_NUMPY_PYTHON)
  set(VELQUARIN_NUMPY_PYTHON "")
endif()
