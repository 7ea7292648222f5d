# The modules free of Windows headers, for native builds (the operator tool on
# Linux, the fuzz targets). Sets VDL_PURE_PLATFORM_SOURCES. base/, lang/ and delta/ are
# pure as folders (the layer check holds them to it); the others are pure files
# in folders that also wrap Windows.
get_filename_component(_vdl_pure_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(VDL_PURE_PLATFORM_SOURCES)
foreach(_vdl_module base/error base/text base/json platform/paths platform/winnames platform/timeparse
        platform/peinfo net/url crypto/sigformat delta/chunks delta/blocks)
  list(APPEND VDL_PURE_PLATFORM_SOURCES ${_vdl_pure_root}/${_vdl_module}.cpp)
endforeach()
# The player's language: the lookup and its tables, made from lang/*.txt when
# configuring (the launcher's build makes them at build time instead).
file(GLOB _vdl_lang_files ${_vdl_pure_root}/lang/*.txt)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_vdl_lang_files} ${_vdl_pure_root}/lang/embed.cmake)
execute_process(COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/generated/lang_tables.cpp -DDIR=${_vdl_pure_root}/lang
                        -P ${_vdl_pure_root}/lang/embed.cmake COMMAND_ERROR_IS_FATAL ANY)
list(APPEND VDL_PURE_PLATFORM_SOURCES ${_vdl_pure_root}/lang/lang.cpp ${CMAKE_BINARY_DIR}/generated/lang_tables.cpp)
