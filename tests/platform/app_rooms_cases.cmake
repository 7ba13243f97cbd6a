# scripts/app-rooms.py on small trees of the application kit's shape, each with the one fault it
# must find (or none): its exit status and what it lists, exactly.
# cmake -DPYTHON=... -DSCRIPT=... -DWORK=<scratch folder> -P app_rooms_cases.cmake
#
# A case: its name, its files as "path=what it includes" (files apart by spaces, includes by
# commas; "-" for none), the status, and the lines the script prints ("|" between them, "-" for
# none).
set(cases
  "down only"
  "loop/A.h=message/B.h loop/A.cpp=loop/A.h,roster/C.h message/B.h=roster/C.h roster/C.h= Top.cpp=answers/D.h answers/D.h=loop/A.h"
  0 "-"

  "a room includes the room above it"
  "loop/A.h=answers/B.h answers/B.h="
  1 "up: loop/A.h -> answers/B.h"

  "a room includes the top"
  "roster/A.cpp=Top.h Top.h="
  1 "up: roster/A.cpp -> Top.h"

  "two headers include each other"
  "loop/A.h=loop/B.h loop/B.h=loop/A.h"
  1 "circle: loop/A loop/B"

  "sources that include each other's headers (a header and its source are one file)"
  "loop/A.h= loop/A.cpp=loop/A.h,loop/B.h loop/B.h= loop/B.cpp=loop/B.h,loop/A.h"
  1 "circle: loop/A loop/B"

  "a circle through three files, one of them in a lower room"
  "loop/A.cpp=loop/B.h loop/B.h=message/C.h message/C.cpp=loop/A.h loop/A.h= message/C.h="
  1 "up: message/C.cpp -> loop/A.h|circle: loop/A loop/B message/C"

  "an include of something outside the kit"
  "loop/A.h=Connection.h"
  0 "-"

  "no file to look at"
  "-"
  2 "no source files under @TREE@"
)

set(failures 0)
set(index 0)
list(LENGTH cases count)
while(index LESS count)
  list(GET cases ${index} name)
  math(EXPR i "${index} + 1")
  list(GET cases ${i} layout)
  math(EXPR i "${index} + 2")
  list(GET cases ${i} want_status)
  math(EXPR i "${index} + 3")
  list(GET cases ${i} want_lines)
  math(EXPR index "${index} + 4")

  string(MD5 tag "${name}")
  set(tree "${WORK}/${tag}")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  set(files "")
  if(NOT layout STREQUAL "-")
    string(REPLACE " " ";" files "${layout}")
  endif()
  foreach(file IN LISTS files)
    string(FIND "${file}" "=" eq)
    string(SUBSTRING "${file}" 0 ${eq} path)
    math(EXPR from "${eq} + 1")
    string(SUBSTRING "${file}" ${from} -1 includes)
    string(REPLACE "," ";" includes "${includes}")
    set(text "// ${path}\n")
    foreach(include IN LISTS includes)
      string(APPEND text "#include \"${include}\"\n")
    endforeach()
    file(WRITE "${tree}/${path}" "${text}")
  endforeach()

  execute_process(COMMAND "${PYTHON}" "${SCRIPT}" "${tree}"
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "@TREE@" "${tree}" want_lines "${want_lines}")
  if(want_lines STREQUAL "-")
    set(want "")
  else()
    string(REPLACE "|" "\n" want "${want_lines}\n")
  endif()
  if(NOT status STREQUAL want_status OR NOT out STREQUAL want OR NOT err STREQUAL "")
    message(SEND_ERROR "${name}: status ${status} (want ${want_status})\n"
      "printed:\n${out}wanted:\n${want}standard error:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endwhile()
file(REMOVE_RECURSE "${WORK}")
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of the cases failed")
endif()
