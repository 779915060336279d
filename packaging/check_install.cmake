# Installs the build into a fresh prefix and checks what a desktop needs of it: both programs, the
# .desktop file (validated with desktop-file-validate) and the icon in the hicolor theme.
#   cmake -DBUILD_DIR=... -DPREFIX=... -DVALIDATE=... -P check_install.cmake
file(REMOVE_RECURSE "${PREFIX}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${PREFIX}"
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed: ${rc}")
endif()

foreach(path bin/sgpanel bin/sgsim bin/sgstation share/applications/sgpanel.desktop
             share/applications/sgstation.desktop share/man/man1/sgstation.1.gz
             share/icons/hicolor/scalable/apps/sgpanel.svg share/sgpanel/sgctl-parameters.schema.json
             share/sgpanel/sgctl-record.schema.json)
  if(NOT EXISTS "${PREFIX}/${path}")
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
foreach(program bin/sgpanel bin/sgsim)
  file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${PREFIX}/${program}" UNRESOLVED_DEPENDENCIES_VAR missing)
  if(missing)
    message(FATAL_ERROR "${program}: unresolved libraries ${missing}")
  endif()
endforeach()

# The command-line companion, with the libraries it links (Qt Network for serial-device servers).
if(NOT EXISTS "${PREFIX}/bin/sgctl")
  message(FATAL_ERROR "not installed: bin/sgctl")
endif()
file(GET_RUNTIME_DEPENDENCIES EXECUTABLES "${PREFIX}/bin/sgctl" RESOLVED_DEPENDENCIES_VAR sgctl_libs
     UNRESOLVED_DEPENDENCIES_VAR missing)
if(missing)
  message(FATAL_ERROR "bin/sgctl: unresolved libraries ${missing}")
endif()
if(sgctl_libs MATCHES "libQt6(Widgets|Gui|Network)")
  message(FATAL_ERROR "bin/sgctl links a library a read does not need: ${sgctl_libs}")
endif()
# The network port is a module found from the program's directory: an installed sgctl reaches it (port 1
# on the loopback address refuses the connection, which only the loaded module can tell).
execute_process(COMMAND "${PREFIX}/bin/sgctl" --port tcp://127.0.0.1:1 read
                RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
if(NOT rc EQUAL 3 OR NOT err MATCHES "no such port" OR err MATCHES "cannot be used")
  message(FATAL_ERROR "installed sgctl cannot use a network port (${rc}): ${err}")
endif()

execute_process(COMMAND "${VALIDATE}" "${PREFIX}/share/applications/sgstation.desktop" RESULT_VARIABLE rc
                OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate sgstation.desktop: ${out}")
endif()
set(desktop "${PREFIX}/share/applications/sgpanel.desktop")
execute_process(COMMAND "${VALIDATE}" "${desktop}" RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "")
  message(FATAL_ERROR "desktop-file-validate: ${out}")
endif()
file(STRINGS "${desktop}" names ENCODING UTF-8 REGEX "^Name=")
list(GET names 0 name)
if(NOT name STREQUAL "Name=信号发生器")
  message(FATAL_ERROR "unexpected ${name}")
endif()
# The second action starts the panel in English.
file(READ "${desktop}" entry)
string(FIND "${entry}" "[Desktop Action english]\nName=Signal Generator (English)\n" action)
string(FIND "${entry}" "Exec=sgpanel --xdg --lang en\n" exec REVERSE)
if(NOT entry MATCHES "\nActions=english;\n" OR action LESS 0 OR exec LESS action)
  message(FATAL_ERROR "the desktop entry lacks its English action")
endif()
# A menu in another language shows the English name; a menu search finds the panel by what it is for.
foreach(key "Name\\[en\\]" GenericName Comment Keywords)
  file(STRINGS "${desktop}" line ENCODING UTF-8 REGEX "^${key}=.")
  if(NOT line)
    message(FATAL_ERROR "the desktop entry lacks ${key}")
  endif()
endforeach()
file(STRINGS "${desktop}" icon REGEX "^Icon=")
if(NOT icon STREQUAL "Icon=sgpanel")
  message(FATAL_ERROR "unexpected ${icon}")
endif()
