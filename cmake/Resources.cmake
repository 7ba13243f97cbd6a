# Resources of programs and libraries: kivel_add_resources(TARGET SOURCE_FILE) compiles a
# resource source (see platform/resources/compiler/SourceParser.h for its language) with
# kivel-rc at build time and compiles the result into TARGET, which then carries the container
# in its ELF section .kivel.rsrc. The order of the resources is the order of the source. One
# source per target: a program or library carries one container.
#
# Also finds libpng for whatever renders icons (the kivel tool's `res icon`, the tests):
# PNG::PNG is visible from here to every directory below.
find_package(PNG REQUIRED)

function(kivel_add_resources target source)
  get_filename_component(source_path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(source_name "${source}" NAME)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.resources.cpp")
  # Naming the kivel-rc target in COMMAND and DEPENDS runs the freshly built compiler and
  # rebuilds the resources whenever the compiler or the source changes.
  add_custom_command(
    OUTPUT "${generated}"
    COMMAND kivel-rc "${source_path}" -o "${generated}"
    DEPENDS "${source_path}" kivel-rc
    COMMENT "Compiling resources ${source_name} for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${generated}")
endfunction()
