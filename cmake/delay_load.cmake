# Windows: system DLLs that are not among the loader's KnownDLLs are delay-loaded.
#
# A static import is resolved by the loader before the program runs, searching
# the executable's own folder first: a winhttp.dll or d3d11.dll beside
# kestlauncher.exe (in Downloads, or BepInEx's winhttp.dll when the launcher
# runs from the game folder) would be loaded, and run elevated in the update
# helper. Delay-loaded, such a DLL is loaded at the first call into it, after
# main has restricted the search to System32 (platform::restrict_dll_search).
# Neither the linker's dependent-load flag (not in binutils 2.40) nor a load
# configuration's DependentLoadFlags (which Wine's loader ignores) would do.
#
# kest_delay_load(<target> <import library names>...) makes an interface
# target that links delay-import libraries, built here with dlltool from the
# names the toolchain's own import libraries export, and the helper that
# loads them (delayimp).
function(kest_delay_load target)
  if(NOT CMAKE_DLLTOOL OR NOT CMAKE_NM)
    message(FATAL_ERROR "dlltool and nm of the mingw-w64 toolchain are needed for delay-loading")
  endif()
  set(dir "${CMAKE_BINARY_DIR}/delay-load")
  file(MAKE_DIRECTORY "${dir}")
  add_library(${target} INTERFACE)
  foreach(name IN LISTS ARGN)
    find_library(KEST_IMPORT_LIB_${name} NAMES "lib${name}.a" REQUIRED NO_CACHE)
    set(import_lib "${KEST_IMPORT_LIB_${name}}")
    execute_process(COMMAND "${CMAKE_DLLTOOL}" --identify "${import_lib}"
                    OUTPUT_VARIABLE dll OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
    if(failed OR dll STREQUAL "")
      message(FATAL_ERROR "cannot tell which DLL ${import_lib} imports from")
    endif()
    execute_process(COMMAND "${CMAKE_NM}" "${import_lib}" OUTPUT_VARIABLE symbols RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "nm failed on ${import_lib}")
    endif()
    string(REGEX MATCHALL " I __imp_[A-Za-z0-9_@?$]+" imports "${symbols}")
    list(TRANSFORM imports REPLACE "^ I __imp_" "")
    list(REMOVE_DUPLICATES imports)
    list(SORT imports)
    list(JOIN imports "\n  " exports)
    file(WRITE "${dir}/${name}.def" "LIBRARY \"${dll}\"\nEXPORTS\n  ${exports}\n")
    set(delay_lib "${dir}/lib${name}-delay.a")
    execute_process(COMMAND "${CMAKE_DLLTOOL}" --input-def "${dir}/${name}.def" --dllname "${dll}"
                            --output-delaylib "${delay_lib}"
                    RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(failed)
      message(FATAL_ERROR "dlltool could not make the delay-import library of ${dll}: ${why}")
    endif()
    target_link_libraries(${target} INTERFACE "${delay_lib}")
  endforeach()
  target_link_libraries(${target} INTERFACE delayimp)
endfunction()
