# The manual pages: every docs/man/NAME.SECTION.scd becomes the page NAME.SECTION with scdoc,
# is installed in share/man/manSECTION, and is checked by a test (label "manuals") that
# renders it with man(1) and fails on any warning the formatter gives: a page that renders
# with warnings renders wrongly somewhere.
find_program(KIVEL_SCDOC scdoc REQUIRED)

file(GLOB KIVEL_MAN_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.scd)
set(KIVEL_MAN_DIR ${CMAKE_BINARY_DIR}/man)
set(KIVEL_MAN_PAGES)
foreach(source IN LISTS KIVEL_MAN_SOURCES)
  get_filename_component(page ${source} NAME_WLE)
  if(NOT page MATCHES "^[^/]+\\.([1-9])[a-z]*$")
    message(FATAL_ERROR "${source}: a manual's source is named NAME.SECTION.scd, e.g. kivel.1.scd or kiveld.conf.5.scd")
  endif()
  set(section ${CMAKE_MATCH_1})
  set(output ${KIVEL_MAN_DIR}/${page})
  # scdoc reads standard input and writes standard output; the page is renamed into place
  # only when it succeeded, so a failed run leaves no page that make would take as up to date.
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KIVEL_MAN_DIR}
    COMMAND sh -c "\"$1\" < \"$2\" > \"$3.tmp\" && mv \"$3.tmp\" \"$3\"" sh ${KIVEL_SCDOC} ${source} ${output}
    DEPENDS ${source}
    COMMENT "Writing the manual page ${page}"
    VERBATIM)
  list(APPEND KIVEL_MAN_PAGES ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})

  if(BUILD_TESTING)
    # man -l formats the file as it is; --warnings passes groff's warnings on; stdout is the
    # rendered page, thrown away, stderr must stay empty. The width is fixed so that the
    # result does not depend on the terminal the tests run in.
    add_test(NAME man.${page}
      COMMAND sh -c "w=$(MANWIDTH=80 MAN_KEEP_FORMATTING= LC_ALL=C.UTF-8 man --warnings -l \"$1\" 2>&1 >/dev/null); \
[ -z \"$w\" ] || { printf '%s\\n' \"$w\"; exit 1; }" sh ${output})
    set_tests_properties(man.${page} PROPERTIES LABELS manuals)
  endif()
endforeach()
add_custom_target(manuals ALL DEPENDS ${KIVEL_MAN_PAGES})
