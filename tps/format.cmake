# The TopSpeed file format: header and size regions, page images, record
# stream and run packing, record kinds and keys, table definitions.
add_library(tabulon_tps_format STATIC
  ${CMAKE_CURRENT_LIST_DIR}/file_header.cc
  ${CMAKE_CURRENT_LIST_DIR}/page_format.cc
  ${CMAKE_CURRENT_LIST_DIR}/record_kinds.cc
  ${CMAKE_CURRENT_LIST_DIR}/definition.cc)
target_include_directories(tabulon_tps_format PUBLIC ${CMAKE_SOURCE_DIR})
if(TARGET tabulon_storage)
  target_link_libraries(tabulon_tps_format PUBLIC tabulon_storage)
endif()
