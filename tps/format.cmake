# The TopSpeed file format: header and size regions, page images, record
# stream and run packing, record kinds and keys, table definitions.
add_library(tabulon_tps_format STATIC
  ${CMAKE_CURRENT_LIST_DIR}/file_header.cc
  ${CMAKE_CURRENT_LIST_DIR}/page_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/record_kinds.cc
  ${CMAKE_CURRENT_LIST_DIR}/definition.cc)
target_include_directories(tabulon_tps_format PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tabulon_tps_format PUBLIC tabulon_storage tabulon_platform)

tabulon_test(NAME tps_format_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/test_tables.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/definition_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/record_kinds_test.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/page_format_test.cc
  LIBS tabulon_tps_format)

tabulon_fuzzer(NAME tps_page_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/page_fuzzer.cc
  LIBS tabulon_tps_format
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/tests/fuzz_seeds)
