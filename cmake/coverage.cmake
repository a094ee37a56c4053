# The coverage build: everything compiled for gcov; after the tests, CTest
# prints the line and the branch coverage of src/, file by file, with gcovr.
find_program(DIZDIG_GCOVR gcovr)
if(NOT DIZDIG_GCOVR)
  message(FATAL_ERROR "The coverage build needs gcovr: apt-get install gcovr")
endif()
# gcov reads the notes of the g++ of the same version. (clang's runtime
# also writes the counts of a test's own child before it runs the tool, which
# fails in a child that has become nobody and prints into the stderr that
# the test compares.)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  message(FATAL_ERROR "The coverage build is made with g++ and gcov, "
                      "not ${CMAKE_CXX_COMPILER_ID}")
endif()
string(REGEX MATCH "^[0-9]+" dizdig_major "${CMAKE_CXX_COMPILER_VERSION}")
find_program(DIZDIG_GCOV NAMES gcov-${dizdig_major} gcov REQUIRED)
set(dizdig_gcov "${DIZDIG_GCOV}")
add_compile_options(--coverage)
add_link_options(--coverage)
# The counts go under the temporary directory, where the tests' runs as
# nobody can reach them wherever the build tree lies.
string(MD5 dizdig_tree "${PROJECT_BINARY_DIR}")
string(SUBSTRING "${dizdig_tree}" 0 12 dizdig_tree)
set(dizdig_counts "/tmp/dizdig-coverage-${dizdig_tree}")
set(dizdig_tool "${PROJECT_BINARY_DIR}/dizdig")
configure_file(${CMAKE_CURRENT_LIST_DIR}/CTestCustom.cmake.in
               ${PROJECT_BINARY_DIR}/CTestCustom.cmake @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/coverage_step.cmake.in
               ${PROJECT_BINARY_DIR}/coverage_step.cmake @ONLY)
