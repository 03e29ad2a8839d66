# cmake -DPROGRAM=<binary> -DSECTION=<n> -DNAME=<one line> -DINCLUDE=<.h2m> -DOUT=<page>
#       [-DCOMMANDS=ON] -DHELP2MAN=<help2man> -P man_page.cmake
# A manual page made from the program's own --help and --version, so that the two cannot differ;
# INCLUDE adds what --help does not say. With COMMANDS, every command the program lists gets a
# section with its own --help.
set(_include "${OUT}.h2m")
file(READ "${INCLUDE}" _text)
if(COMMANDS)
  execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE _help RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help failed")
  endif()
  string(APPEND _text "\n[COMMANDS]\n")
  string(REPLACE "\n" ";" _lines "${_help}")
  foreach(_line ${_lines})
    if(NOT _line MATCHES "^  ([a-z]+) ")
      continue()
    endif()
    set(_command ${CMAKE_MATCH_1})
    execute_process(COMMAND "${PROGRAM}" ${_command} --help OUTPUT_VARIABLE _usage RESULT_VARIABLE _rc)
    if(NOT _rc EQUAL 0)
      message(FATAL_ERROR "${PROGRAM} ${_command} --help failed")
    endif()
    # Shown as it is printed: roff escapes for backslashes and for lines that would be requests.
    string(REPLACE "\\" "\\e" _usage "${_usage}")
    string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" _usage "${_usage}")
    string(REPLACE "-" "\\-" _usage "${_usage}")
    string(APPEND _text ".SS \"${_command}\"\n.nf\n${_usage}.fi\n")
  endforeach()
endif()
file(WRITE "${_include}" "${_text}")
execute_process(COMMAND "${HELP2MAN}" --no-info --no-discard-stderr --section=${SECTION} "--name=${NAME}"
                        "--include=${_include}" "--output=${OUT}" "${PROGRAM}"
                RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "help2man failed for ${PROGRAM}")
endif()
