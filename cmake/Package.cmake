# The installed package: CMake's quelon::quelon, pkg-config's quelon and the default configuration. Every path
# in it is relative to the file that names it, so an installed tree can be copied anywhere.
include(CMakePackageConfigHelpers)

set(_cmake_dest ${CMAKE_INSTALL_LIBDIR}/cmake/quelon)
install(EXPORT quelonTargets NAMESPACE quelon:: DESTINATION ${_cmake_dest})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quelonConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/quelonConfig.cmake INSTALL_DESTINATION ${_cmake_dest}
  PATH_VARS QUELON_DATA_INSTALL_DIR)
# The record layout is fixed for existing callers: every 0.x release keeps it.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/quelonConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/quelonConfig.cmake ${PROJECT_BINARY_DIR}/package/quelonConfigVersion.cmake
  DESTINATION ${_cmake_dest})

file(RELATIVE_PATH QUELON_PREFIX_FROM_PC ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUELON_PREFIX_FROM_PC "${QUELON_PREFIX_FROM_PC}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/quelon.pc.in ${PROJECT_BINARY_DIR}/package/quelon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/quelon.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The host configuration where the host models are built, else the phone's defaults.
if(QUELON_HOST_CONFIG_DIR)
  install(FILES ${QUELON_HOST_CONFIG_DIR}/quelon_config.xml DESTINATION ${QUELON_DATA_INSTALL_DIR}/config)
else()
  install(FILES ${PROJECT_SOURCE_DIR}/config/quelon_config.xml DESTINATION ${QUELON_DATA_INSTALL_DIR}/config)
endif()
