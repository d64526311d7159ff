# libFuzzer targets of the .xlsx reader: whole packages through the C
# interface, and one worksheet's XML into the model. Included from
# sheetkit/xlsx/CMakeLists.txt; built with -DTABULON_FUZZ=ON.
tabulon_fuzzer(NAME sheetkit_package_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sheetkit_package_fuzzer.cc
  LIBS sheetkit
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/seeds)
tabulon_fuzzer(NAME sheetkit_sheet_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sheetkit_sheet_fuzzer.cc
  LIBS sheetkit_xlsx
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/sheet_seeds)
