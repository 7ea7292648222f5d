# cmake -DEXE=<exe> -DOBJDUMP=<objdump> -P launcher_imports.cmake
# The launcher binds comdlg32, ole32 and shell32 when a picker or a link first
# needs them, bcrypt when a signature is checked, winhttp on its first request,
# and dbghelp when a crash writes its minidump: its import table must not name
# them, or start-up pays for them (bcrypt loads and starts Wine's TLS library,
# 2.4 MB; winhttp brings Wine's proxy-script library and oleaut32, 0.6 MB).
execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed: ${rc}")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${out}")
string(TOLOWER "${imports}" imports)
if(NOT imports MATCHES "kernel32\\.dll")
  message(FATAL_ERROR "no import table read from ${EXE}")
endif()
foreach(dll comdlg32 ole32 shell32 oleaut32 comctl32 dbghelp bcrypt winhttp)
  if(imports MATCHES "${dll}\\.dll")
    message(FATAL_ERROR "${EXE} imports ${dll}.dll at load time: ${imports}")
  endif()
endforeach()
message(STATUS "${imports}")
