# Accesses, the two-phase commit with recovery, byte-range locking and the
# registry of open files.
add_library(tabulon_tps_commit STATIC
  ${CMAKE_CURRENT_LIST_DIR}/lock.cc
  ${CMAKE_CURRENT_LIST_DIR}/access.cc
  ${CMAKE_CURRENT_LIST_DIR}/commit.cc
  ${CMAKE_CURRENT_LIST_DIR}/registry.cc)
target_include_directories(tabulon_tps_commit PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(tabulon_tps_commit PUBLIC tabulon_tps_tree tabulon_platform)

tabulon_test(NAME tps_commit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/commit_test.cc
  LIBS tabulon_tps_commit)

tabulon_fuzzer(NAME tps_commit_fuzz
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/commit_fuzz.cc
  LIBS tabulon_tps_commit
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/tests/commit_fuzz_seeds)
