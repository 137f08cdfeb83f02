# man_page.cmake - one man page from a Markdown page whose first line is its title,
# "# NAME(SECTION) — what it is": the title becomes the NAME section, every other heading
# moves up a level (## to .SH, ### to .SS), and lowdown writes the roff.
#   cmake -DLOWDOWN=lowdown -DINPUT=page.md -DOUTPUT=page.1 -DSECTION=1 -DSOURCE="korvane 1.0" -P this

file(READ ${INPUT} text)
if(NOT text MATCHES "^# ([A-Za-z0-9_.+-]+)\\(${SECTION}\\) — ([^\n]*)\n")
  message(FATAL_ERROR "${INPUT}: the first line is not \"# name(${SECTION}) — summary\"")
endif()
set(name ${CMAKE_MATCH_1})
string(REGEX REPLACE "^#[^\n]*\n" "# NAME\n\n${name} \\\\- ${CMAKE_MATCH_2}\n" text "${text}")
# A picture has no place in a man page, and a link to another page of the documentation
# leaves its words only.
string(REGEX REPLACE "\n!\\[[^]\n]*\\]\\([^)\n]*\\)\n" "\n" text "${text}")
string(REGEX REPLACE "\\[([^]\n]*)\\]\\([^):\n]*\\)" "\\1" text "${text}")
get_filename_component(work ${OUTPUT} DIRECTORY)
file(WRITE ${OUTPUT}.md "${text}")
execute_process(
  COMMAND ${LOWDOWN} -s -Tman -M title=${name} -M section=${SECTION} -M "source=${SOURCE}"
          -M "volume=korvane manual" -M shiftheadinglevelby=-1 -o ${OUTPUT} ${OUTPUT}.md
  RESULT_VARIABLE failed)
file(REMOVE ${OUTPUT}.md)
if(failed)
  message(FATAL_ERROR "lowdown failed on ${INPUT}")
endif()
# Ragged right: the narrow columns of the tables cannot be justified at 80 columns without
# troff warning that it cannot adjust a line.
file(READ ${OUTPUT} roff)
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.ad l\n" roff "${roff}")
file(WRITE ${OUTPUT} "${roff}")
