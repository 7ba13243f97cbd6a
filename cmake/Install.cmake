# What `cmake --install` puts where, and the two ways another project builds against the
# installed tree: the CMake package (find_package(kivel): the libraries, the resource compiler
# and kivel_add_resources) and the pkg-config files (kivel-platform.pc for a server, kivel.pc
# for a client of the relay). Both find the tree from where they lie, never from the prefix
# this build was configured with, so a tree installed with --prefix, or moved, still works.
set(KIVEL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kivel)

# In the package the relay's library is kivel::kivel, as it is in the tree. It finds the
# platform's library beside itself, wherever the tree was installed.
set_target_properties(libkivel PROPERTIES EXPORT_NAME kivel INSTALL_RPATH "$ORIGIN")
# Programs and libraries spell command and type codes as four-character constants ('SHOU');
# compilers warn about those by default, and the platform's headers are full of them.
target_compile_options(platform INTERFACE
  $<INSTALL_INTERFACE:$<$<CXX_COMPILER_ID:GNU,Clang>:-Wno-multichar>>)

install(TARGETS platform EXPORT kivelTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The kits' public headers, one folder each in the tree, side by side once installed.
foreach(kit IN LISTS KIVEL_KITS)
  if(IS_DIRECTORY ${PROJECT_SOURCE_DIR}/platform/include/${kit})
    install(DIRECTORY platform/include/${kit}/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kivel/platform)
  endif()
endforeach()

install(EXPORT kivelTargets NAMESPACE kivel:: DESTINATION ${KIVEL_CMAKE_DIR})
include(CMakePackageConfigHelpers)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/kivelConfig.cmake.in
  ${CMAKE_BINARY_DIR}/kivelConfig.cmake INSTALL_DESTINATION ${KIVEL_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/kivelConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES
  ${CMAKE_BINARY_DIR}/kivelConfig.cmake
  ${CMAKE_BINARY_DIR}/kivelConfigVersion.cmake
  ${CMAKE_CURRENT_LIST_DIR}/KivelResources.cmake
  DESTINATION ${KIVEL_CMAKE_DIR})

# pkg-config knows where it found a file (${pcfiledir}); the prefix is spelled from there.
set(KIVEL_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
foreach(dir PC_DIR LIBDIR INCLUDEDIR BINDIR)
  if(dir STREQUAL "PC_DIR")
    set(full ${KIVEL_PC_DIR})
  else()
    set(full ${CMAKE_INSTALL_${dir}})
  endif()
  if(NOT IS_ABSOLUTE "${full}")
    set(full ${CMAKE_INSTALL_PREFIX}/${full})
  endif()
  set(KIVEL_FULL_${dir} ${full})
endforeach()
file(RELATIVE_PATH KIVEL_PC_PREFIX ${KIVEL_FULL_PC_DIR} ${CMAKE_INSTALL_PREFIX})
file(RELATIVE_PATH KIVEL_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${KIVEL_FULL_LIBDIR})
file(RELATIVE_PATH KIVEL_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${KIVEL_FULL_INCLUDEDIR})
file(RELATIVE_PATH KIVEL_PC_BINDIR ${CMAKE_INSTALL_PREFIX} ${KIVEL_FULL_BINDIR})
string(REGEX REPLACE "/$" "" KIVEL_PC_PREFIX "${KIVEL_PC_PREFIX}")
foreach(pc kivel kivel-platform)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${KIVEL_PC_DIR})
endforeach()
