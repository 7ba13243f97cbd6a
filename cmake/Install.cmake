install(TARGETS platform EXPORT kivelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The kits' public headers, one folder each in the tree, side by side once installed.
foreach(kit IN LISTS KIVEL_KITS)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/${kit})
    install(DIRECTORY platform/include/${kit}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivel/platform)
  endif()
endforeach()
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
