# Interop tests of sheetkit: workbooks written and read by other programs
# (python3-xlrd, python3-xlwt, LibreOffice headless, gnumeric's ssconvert),
# run as real processes, and crafted damaged workbooks.
# Included from sheetkit/CMakeLists.txt.
if(NOT TABULON_TESTS)
  return()
endif()

set(_interop_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(sheetkit_interop_util STATIC ${_interop_dir}/interop_util.cc)
target_link_libraries(sheetkit_interop_util PUBLIC sheetkit GTest::gtest)
target_compile_definitions(sheetkit_interop_util PRIVATE
  TABULON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")

tabulon_test(NAME sheetkit_interop_read_test
  SOURCES ${_interop_dir}/interop_read_test.cc
  LIBS sheetkit sheetkit_interop_util)
tabulon_test(NAME sheetkit_interop_write_test
  SOURCES ${_interop_dir}/interop_write_test.cc
  LIBS sheetkit sheetkit_interop_util)
tabulon_test(NAME sheetkit_interop_damaged_test
  SOURCES ${_interop_dir}/interop_damaged_test.cc ${_interop_dir}/interop_fixture.cc
  LIBS sheetkit sheetkit_interop_util)
