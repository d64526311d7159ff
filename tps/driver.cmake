# The TOPSPEED storage driver on top of the format, tree and commit pieces.
add_library(tabulon_tps STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tps_names.cc)
target_include_directories(tabulon_tps PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tabulon_tps PUBLIC tabulon_tps_format tabulon_storage tabulon_platform)
foreach(piece tabulon_tps_tree tabulon_tps_commit)
  if(TARGET ${piece})
    target_link_libraries(tabulon_tps PUBLIC ${piece})
  endif()
endforeach()

tabulon_test(NAME tps_driver_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/tests/test_tables.cc
    ${CMAKE_CURRENT_LIST_DIR}/tests/names_test.cc
  LIBS tabulon_tps)
