# The page tree: page cache, ordered sets of records, searching, inserting
# with splits, deleting, cursors, and the placement of pages in size regions.
add_library(tabulon_tps_tree STATIC
  ${CMAKE_CURRENT_LIST_DIR}/tree_set.cc
  ${CMAKE_CURRENT_LIST_DIR}/cache.cc
  ${CMAKE_CURRENT_LIST_DIR}/tree.cc
  ${CMAKE_CURRENT_LIST_DIR}/in_order.cc
  ${CMAKE_CURRENT_LIST_DIR}/placement.cc)
target_include_directories(tabulon_tps_tree PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tabulon_tps_tree PUBLIC tabulon_tps_format)

tabulon_test(NAME tps_tree_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/tree_set_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tests/tree_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tests/placement_test.cc
          ${CMAKE_CURRENT_LIST_DIR}/tests/in_order_test.cc
  LIBS tabulon_tps_tree)
