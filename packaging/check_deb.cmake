# Builds the Debian package into a scratch directory and checks that it declares the libraries the
# programs link (found by dpkg-shlibdeps), the Qt platform plugins that are loaded at run time and the
# fonts; that its programs carry no library search path; and that lintian finds no error or warning.
#   cmake -DBUILD_DIR=... -DOUT_DIR=... -DLINTIAN=... -P check_deb.cmake
file(REMOVE_RECURSE "${OUT_DIR}")
execute_process(COMMAND cpack -G DEB --config "${BUILD_DIR}/CPackConfig.cmake" -B "${OUT_DIR}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cpack failed: ${out}")
endif()
file(GLOB debs "${OUT_DIR}/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb, found: ${debs}")
endif()
execute_process(COMMAND dpkg-deb --field "${debs}" Depends OUTPUT_VARIABLE depends RESULT_VARIABLE rc)
foreach(package libqt6serialport6 libqt6widgets6 libmodbus5 libc6 qt6-qpa-plugins fonts-arphic-uming
                fonts-liberation2)
  if(NOT depends MATCHES "(^|[ ,])${package}([ ,(]|$)")
    message(FATAL_ERROR "Depends lacks ${package}: ${depends}")
  endif()
endforeach()
# sgctl reaches serial-device servers through Qt Network.
if(NOT depends MATCHES "(^|[ ,])libqt6network6([ ,(]|$)")
  message(FATAL_ERROR "Depends lacks libqt6network6: ${depends}")
endif()
execute_process(COMMAND dpkg-deb --contents "${debs}" OUTPUT_VARIABLE contents)
foreach(path ./usr/bin/sgctl ./usr/share/man/man1/sgctl.1.gz /sgpanel/modules/sgpanel_tcp.so)
  string(FIND "${contents}" "${path}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${path}")
  endif()
endforeach()
foreach(path ./usr/bin/sgpanel ./usr/bin/sgsim ./usr/share/applications/sgpanel.desktop
             ./usr/share/icons/hicolor/scalable/apps/sgpanel.svg ./usr/share/man/man1/sgpanel.1.gz
             ./usr/share/man/man1/sgsim.1.gz ./usr/share/doc/sgpanel/copyright
             ./usr/share/doc/sgpanel/changelog.gz ./usr/share/sgpanel/sgctl-parameters.schema.json
             ./usr/share/sgpanel/sgctl-record.schema.json)
  string(FIND "${contents}" "${path}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${path}")
  endif()
endforeach()

# A RUNPATH would let a library beside the program, or in ../lib, be loaded before the system's.
set(root "${OUT_DIR}/root")
execute_process(COMMAND dpkg-deb -x "${debs}" "${root}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "dpkg-deb -x failed: ${rc}")
endif()
file(GLOB programs "${root}/usr/bin/*")
foreach(program IN LISTS programs)
  execute_process(COMMAND readelf -d "${program}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR dynamic MATCHES "RPATH|RUNPATH")
    message(FATAL_ERROR "${program}: a library search path, or no dynamic section: ${dynamic}")
  endif()
endforeach()
# Stripped programs and modules carry no compiler identification (.comment) either.
file(GLOB_RECURSE modules "${root}/usr/lib/*.so")
foreach(program IN LISTS programs modules)
  execute_process(COMMAND readelf -S -W "${program}" OUTPUT_VARIABLE sections RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR sections MATCHES "[ ]\\.comment[ ]")
    message(FATAL_ERROR "${program}: a .comment section, or no section table: ${sections}")
  endif()
endforeach()

if(LINTIAN)
  # Errors and warnings both fail.
  execute_process(COMMAND "${LINTIAN}" --fail-on error,warning "${debs}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lintian found errors or warnings (${rc}):\n${out}${err}")
  endif()
endif()
