# Builds the Debian package into a scratch directory and checks that it declares the libraries the
# programs link (found by dpkg-shlibdeps) and the Qt platform plugins that are loaded at run time.
#   cmake -DBUILD_DIR=... -DOUT_DIR=... -P check_deb.cmake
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
foreach(package libqt6serialport6 libqt6widgets6 libmodbus5 libc6 qt6-qpa-plugins)
  if(NOT depends MATCHES "(^|[ ,])${package}([ ,(]|$)")
    message(FATAL_ERROR "Depends lacks ${package}: ${depends}")
  endif()
endforeach()
execute_process(COMMAND dpkg-deb --contents "${debs}" OUTPUT_VARIABLE contents)
foreach(path ./usr/bin/sgpanel ./usr/bin/sgsim ./usr/share/applications/sgpanel.desktop
             ./usr/share/icons/hicolor/scalable/apps/sgpanel.svg)
  string(FIND "${contents}" "${path}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the package lacks ${path}")
  endif()
endforeach()
