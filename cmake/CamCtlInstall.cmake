# Installation: libraries, headers and an exported CMake package whose
# find_package(CameraControl CONFIG) gives the imported target CameraControl::CameraControl.

set(CAMCTL_EXPORTED_TARGETS CameraControl classlib zeqimage sapsim win32compat)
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
