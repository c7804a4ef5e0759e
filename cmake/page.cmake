# dv_page(OUT_VAR): the custom command that joins the page's pieces in ui/ into the one document
# the client serves (cmake/page_join.cmake), written to build/page/index.html; OUT_VAR names that
# file. Call it in the folder of the target that embeds the document. The join runs again when
# any file in ui/ changes (a new piece included: the folder is listed again at the next build).
function(dv_page out_var)
  set(out "${CMAKE_BINARY_DIR}/page/index.html")
  file(GLOB_RECURSE pieces CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/ui/*")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND "${CMAKE_COMMAND}" "-DUI=${CMAKE_SOURCE_DIR}/ui" "-DOUT=${out}" -P "${CMAKE_SOURCE_DIR}/cmake/page_join.cmake"
    DEPENDS ${pieces} "${CMAKE_SOURCE_DIR}/cmake/page_join.cmake"
    COMMENT "Joining the page: ui/ -> page/index.html"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()
