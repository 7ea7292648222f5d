# The modules free of Windows headers, for native builds (the operator tool on
# Linux, the fuzz targets). Sets VDL_PURE_PLATFORM_SOURCES. base/ and delta/ are
# pure as folders (the layer check holds them to it); the others are pure files
# in folders that also wrap Windows.
get_filename_component(_vdl_pure_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(VDL_PURE_PLATFORM_SOURCES)
foreach(_vdl_module base/error base/text base/json platform/paths platform/winnames platform/timeparse
        platform/peinfo net/url crypto/sigformat delta/chunks delta/blocks)
  list(APPEND VDL_PURE_PLATFORM_SOURCES ${_vdl_pure_root}/${_vdl_module}.cpp)
endforeach()
