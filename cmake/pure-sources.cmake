# The platform modules free of Windows headers, for native builds (the operator
# tool on Linux, the fuzz targets). Sets VDL_PURE_PLATFORM_SOURCES.
get_filename_component(_vdl_pure_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(VDL_PURE_PLATFORM_SOURCES)
foreach(_vdl_module error text json paths url winnames sigformat timeparse peinfo chunks blocks)
  list(APPEND VDL_PURE_PLATFORM_SOURCES ${_vdl_pure_root}/platform/${_vdl_module}.cpp)
endforeach()
