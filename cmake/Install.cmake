install(TARGETS platform EXPORT kivelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY platform/include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivel/platform)
install(EXPORT kivelTargets NAMESPACE kivel:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivel)
include(CMakePackageConfigHelpers)
file(WRITE ${CMAKE_BINARY_DIR}/kivelConfig.cmake.in
  "@PACKAGE_INIT@\ninclude(\"\${CMAKE_CURRENT_LIST_DIR}/kivelTargets.cmake\")\n")
configure_package_config_file(${CMAKE_BINARY_DIR}/kivelConfig.cmake.in ${CMAKE_BINARY_DIR}/kivelConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivel)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kivelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/kivelConfig.cmake ${CMAKE_BINARY_DIR}/kivelConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kivel)
configure_file(${CMAKE_SOURCE_DIR}/cmake/kivel.pc.in ${CMAKE_BINARY_DIR}/kivel.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kivel.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
