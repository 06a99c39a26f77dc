# Installation: libraries, headers and an exported CMake package whose
# find_package(CameraControl CONFIG) gives the imported targets CameraControl::CameraControl (a
# host that drives a camera) and CameraControl::CameraBlockReader (a reader of blocks, alone).

set(CAMCTL_EXPORTED_TARGETS CameraControl CameraBlockReader classlib zeqimage sapsim win32compat)
install(TARGETS ${CAMCTL_EXPORTED_TARGETS} EXPORT CameraControlTargets
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT CameraControlTargets NAMESPACE CameraControl:: DESTINATION ${CAMCTL_INSTALL_CMAKEDIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CameraControlConfig.cmake.in
  ${CMAKE_BINARY_DIR}/CameraControlConfig.cmake INSTALL_DESTINATION ${CAMCTL_INSTALL_CMAKEDIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/CameraControlConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/CameraControlConfig.cmake ${CMAKE_BINARY_DIR}/CameraControlConfigVersion.cmake
        DESTINATION ${CAMCTL_INSTALL_CMAKEDIR})

# pkg-config: lib/pkgconfig/CameraControl.pc for a host, lib/pkgconfig/CameraBlockReader.pc for a
# reader. Relocatable: the prefix is found from the file's own folder. The libraries a host links
# are those the public headers use: the controller library (which holds the reader too) and the
# stand-ins whose types appear in its interface; a reader links the reader library alone.
function(camctl_pc_dir var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(CAMCTL_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH CAMCTL_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" CAMCTL_PC_TO_PREFIX "${CAMCTL_PC_TO_PREFIX}")
  set(CAMCTL_PC_PREFIX "\${pcfiledir}/${CAMCTL_PC_TO_PREFIX}")
endif()
camctl_pc_dir(CAMCTL_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
camctl_pc_dir(CAMCTL_PC_INCLUDEDIR "${CAMCTL_INSTALL_INCLUDEDIR}")

# The -l flags of targets, in their order.
function(camctl_pc_libs var)
  set(flags)
  foreach(target IN LISTS ARGN)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      continue()
    endif()
    get_target_property(output ${target} OUTPUT_NAME)
    if(NOT output)
      set(output ${target})
    endif()
    list(APPEND flags "-l${output}")
  endforeach()
  set(${var} ${flags} PARENT_SCOPE)
endfunction()
find_package(Threads REQUIRED)

set(CAMCTL_PC_HOST_TARGETS ${CAMCTL_EXPORTED_TARGETS})
list(REMOVE_ITEM CAMCTL_PC_HOST_TARGETS CameraBlockReader)
camctl_pc_libs(CAMCTL_PC_LIBS ${CAMCTL_PC_HOST_TARGETS})
if(CMAKE_THREAD_LIBS_INIT)
  list(APPEND CAMCTL_PC_LIBS "${CMAKE_THREAD_LIBS_INIT}")
endif()
list(JOIN CAMCTL_PC_LIBS " " CAMCTL_PC_LIBS)
# Where the platform has run paths, the flags carry one to the installed library folder, so that a
# program built with them runs without LD_LIBRARY_PATH wherever the tree was installed (or moved
# before the program was built: the path comes from where pkg-config found this file). Windows
# finds DLLs beside the program instead.
set(CAMCTL_PC_RPATH)
if(NOT WIN32)
  set(CAMCTL_PC_RPATH "-Wl,-rpath,\${libdir} ")
endif()

configure_file(${CMAKE_CURRENT_LIST_DIR}/CameraControl.pc.in ${CMAKE_BINARY_DIR}/CameraControl.pc @ONLY)

# The reader library's own line; what it links itself (the Win32 calls) follows it, for a static
# link only.
camctl_pc_libs(CAMCTL_PC_READER_LIBS CameraBlockReader)
camctl_pc_libs(CAMCTL_PC_READER_PRIVATE win32compat)
if(CMAKE_THREAD_LIBS_INIT)
  list(APPEND CAMCTL_PC_READER_PRIVATE "${CMAKE_THREAD_LIBS_INIT}")
endif()
list(JOIN CAMCTL_PC_READER_LIBS " " CAMCTL_PC_READER_LIBS)
list(JOIN CAMCTL_PC_READER_PRIVATE " " CAMCTL_PC_READER_PRIVATE)
configure_file(${CMAKE_CURRENT_LIST_DIR}/CameraBlockReader.pc.in ${CMAKE_BINARY_DIR}/CameraBlockReader.pc @ONLY)

install(FILES ${CMAKE_BINARY_DIR}/CameraControl.pc ${CMAKE_BINARY_DIR}/CameraBlockReader.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
