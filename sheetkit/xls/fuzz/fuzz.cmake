# libFuzzer target of sheetkit's reader (and of its writer on what it read).
# Included from sheetkit/CMakeLists.txt; built with -DTABULON_FUZZ=ON.
tabulon_fuzzer(NAME sheetkit_load_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sheetkit_load_fuzzer.cc
  LIBS sheetkit
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
# The writer: editing programs on a new workbook, saved and loaded again.
tabulon_fuzzer(NAME sheetkit_edit_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sheetkit_edit_fuzzer.cc
  LIBS sheetkit
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/edit_seeds)
