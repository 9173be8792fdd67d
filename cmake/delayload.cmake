# Delay-loaded system libraries for the Windows program: a library linked this
# way is mapped on the first call into it, not at start. The window, shell
# and COM libraries cost several MiB each in every process that maps them,
# and a headless agent (or a tray that never opens a dialog) needs none.
#
# hv_delay_import_libs(<out-var> <name>...) makes lib<name>_delay.a from the
# toolchain's import library lib<name>.a (its functions; data cannot be
# delay-loaded) and returns them, with the helper that loads them.
function(hv_delay_import_libs out)
  set(libs "")
  set(dir ${CMAKE_BINARY_DIR}/delayload)
  file(MAKE_DIRECTORY ${dir})
  foreach(name ${ARGN})
    set(lib ${dir}/lib${name}_delay.a)
    if(NOT EXISTS ${lib})
      find_file(HV_IMPLIB_${name} lib${name}.a PATHS ${CMAKE_FIND_ROOT_PATH}/lib NO_DEFAULT_PATH REQUIRED)
      execute_process(COMMAND ${CMAKE_NM} ${HV_IMPLIB_${name}} OUTPUT_VARIABLE syms COMMAND_ERROR_IS_FATAL ANY)
      string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z0-9_@]+" funcs "${syms}")
      set(def "LIBRARY ${name}.dll\nEXPORTS\n")
      foreach(f ${funcs})
        string(REGEX REPLACE "^[0-9a-f]+ T " "" f "${f}")
        string(APPEND def "${f}\n")
      endforeach()
      file(WRITE ${dir}/${name}.def "${def}")
      execute_process(COMMAND ${HV_DLLTOOL} --def ${dir}/${name}.def --output-delaylib ${lib}
                      COMMAND_ERROR_IS_FATAL ANY)
    endif()
    list(APPEND libs ${lib})
  endforeach()
  set(${out} ${libs} delayimp PARENT_SCOPE)
endfunction()
