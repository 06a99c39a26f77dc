# Run by CTest: installs the build into a prefix of its own and checks that the plugin lies in
# LIBDIR/gstreamer-1.0 there and that GStreamer, pointed at that folder alone through
# GST_PLUGIN_PATH, finds camctlsrc (the plugin finds the library one folder up).
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DLIBDIR=... [-DCONFIG=...] [-DSANITIZE=...] [-DINSPECT=...]
#         -P InstallTest.cmake
foreach(required BUILD_DIR WORK_DIR LIBDIR)
  if(NOT ${required})
    message(FATAL_ERROR "${required} is not set")
  endif()
endforeach()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
set(config_args)
if(CONFIG)
  set(config_args --config ${CONFIG})
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} ${config_args}
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${result}):\n${output}")
endif()
set(plugin_dir ${prefix}/${LIBDIR}/gstreamer-1.0)
if(NOT EXISTS ${plugin_dir}/libgstcamctl.so)
  message(FATAL_ERROR "not installed: ${LIBDIR}/gstreamer-1.0/libgstcamctl.so")
endif()

# gst-inspect-1.0 has no sanitizer runtime: it cannot load the plugin of a sanitizer build.
if(SANITIZE OR NOT INSPECT)
  message(STATUS "installed ${LIBDIR}/gstreamer-1.0/libgstcamctl.so (not loaded: sanitizer build or no gst-inspect-1.0)")
  return()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env
                        GST_PLUGIN_PATH=${plugin_dir}
                        GST_PLUGIN_SYSTEM_PATH_1_0=${WORK_DIR}/no-system-plugins
                        GST_REGISTRY=${WORK_DIR}/registry.bin
                        ${INSPECT} camctlsrc
                RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR NOT output MATCHES "Camera frame block source")
  message(FATAL_ERROR "GStreamer does not find camctlsrc in ${plugin_dir} (${result}):\n${output}")
endif()
message(STATUS "GST_PLUGIN_PATH=${LIBDIR}/gstreamer-1.0 of the prefix gives camctlsrc")
