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
# The writer of an edited sheet: a worksheet's XML read, edited and written
# again around its own bytes; sheets renamed in formulas.
tabulon_fuzzer(NAME sheetkit_edit_xml_fuzzer
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/sheetkit_edit_fuzzer.cc
  LIBS sheetkit_xlsx
  SEEDS ${CMAKE_CURRENT_LIST_DIR}/sheet_seeds)
