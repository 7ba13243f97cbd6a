# kivel_add_resources(TARGET SOURCE): compiles a resource source (its language is described in
# kivel-rc(1)) with the resource compiler kivel::kivel-rc at build time and compiles the result
# into TARGET, which then carries the container in its ELF section .kivel.rsrc: a server's
# signature and launch flags, a program's version and icons. The order of the resources is the
# order of the source. One source per target: a program or library carries one container.
#
# The same file serves the project's own build, where kivel::kivel-rc is the compiler just
# built, and every project that finds the installed package with find_package(kivel), where
# it is the installed one.
function(kivel_add_resources target source)
  if(NOT TARGET kivel::kivel-rc)
    message(FATAL_ERROR "kivel_add_resources: the resource compiler kivel::kivel-rc is not known here")
  endif()
  get_filename_component(source_path "${source}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
  get_filename_component(source_name "${source}" NAME)
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.resources.cpp")
  # Naming the compiler's target in COMMAND and DEPENDS runs that very compiler and compiles
  # the resources again whenever the compiler or the source changes.
  add_custom_command(
    OUTPUT "${generated}"
    COMMAND kivel::kivel-rc "${source_path}" -o "${generated}"
    DEPENDS "${source_path}" kivel::kivel-rc
    COMMENT "Compiling resources ${source_name} for ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${generated}")
endfunction()
