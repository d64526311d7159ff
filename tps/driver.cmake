# The TOPSPEED storage driver on top of the format, tree and commit pieces.
set(_tps_driver_sources ${CMAKE_CURRENT_LIST_DIR}/tps_names.cc)
set(_tps_driver_tests ${CMAKE_CURRENT_LIST_DIR}/tests/names_test.cc)
if(TARGET tabulon_tps_commit)
  list(APPEND _tps_driver_sources
    ${CMAKE_CURRENT_LIST_DIR}/tps_table.cc
    ${CMAKE_CURRENT_LIST_DIR}/tps_driver.cc)
  list(APPEND _tps_driver_tests ${CMAKE_CURRENT_LIST_DIR}/tests/driver_test.cc)
endif()

add_library(tabulon_tps STATIC ${_tps_driver_sources})
target_include_directories(tabulon_tps PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tabulon_tps PUBLIC tabulon_tps_format tabulon_storage tabulon_platform)
foreach(piece tabulon_tps_tree tabulon_tps_commit)
  if(TARGET ${piece})
    target_link_libraries(tabulon_tps PUBLIC ${piece})
  endif()
endforeach()

tabulon_test(NAME tps_driver_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/test_tables.cc ${_tps_driver_tests}
  LIBS tabulon_tps)

if(TARGET tabulon_tps_commit)
  tabulon_fuzzer(NAME tps_file_fuzzer
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/file_fuzzer.cc ${CMAKE_CURRENT_LIST_DIR}/tests/test_tables.cc
    LIBS tabulon_tps
    SEEDS ${CMAKE_CURRENT_LIST_DIR}/tests/file_seeds)
endif()
