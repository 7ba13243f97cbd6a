# Resources of programs and libraries: kivel_add_resources(TARGET SOURCE_FILE), in
# KivelResources.cmake, which is installed with the CMake package for other projects too.
#
# Also finds libpng for whatever renders icons (the kivel tool's `res icon`, the tests):
# PNG::PNG is visible from here to every directory below.
find_package(PNG REQUIRED)
include(${CMAKE_CURRENT_LIST_DIR}/KivelResources.cmake)
