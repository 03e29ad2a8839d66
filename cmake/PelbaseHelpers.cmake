# pelbase_add_library(<name> [SOURCES_GLOB <dir>] DEPS <targets...>)
#   One object library per subsystem folder; its sources are the folder's .cpp files.
#   Dependencies point down only: subsystems -> base -> sys.
function(pelbase_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(NOT _sources)
    # A subsystem folder that has no code yet still makes a (empty) target.
    set(_sources ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_sources} "")
  endif()
  add_library(${name} OBJECT ${_sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include
                                            ${PROJECT_SOURCE_DIR}/suite)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()

# pelbase_add_test(<name> LIBS <targets...>)
#   One GoogleTest binary per tests/<subsystem> folder, built from its *_test.cpp files.
function(pelbase_add_test name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _sources)
    return()
  endif()
  add_executable(${name} ${_sources} $<TARGET_OBJECTS:pelbase_testmain>)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} pelbase_testcommon GTest::gtest GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "PELBASE_TEST_BIN=${CMAKE_BINARY_DIR}/bin")
endfunction()

# pelbase_add_resources(<target> <TYPE> <ID> <file> [<TYPE> <ID> <file>]...)
#   Embeds files as resources of an executable. Each one becomes an ELF note in the image, so that the
#   running program finds them through its program headers, the way a resource section is found.
function(pelbase_add_resources target)
  set(_args ${ARGN})
  set(_asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.S")
  set(_text "")
  set(_deps "")
  list(LENGTH _args _n)
  set(_i 0)
  while(_i LESS _n)
    list(GET _args ${_i} _type)
    math(EXPR _i "${_i}+1")
    list(GET _args ${_i} _id)
    math(EXPR _i "${_i}+1")
    list(GET _args ${_i} _file)
    math(EXPR _i "${_i}+1")
    get_filename_component(_abs ${_file} ABSOLUTE)
    list(APPEND _deps ${_abs})
    string(APPEND _text "
  .section .note.pelbase.res,\"a\",@note
  .balign 4
  .long 7              /* name size: \"PELRES\" and its terminator */
  .long 3f - 2f        /* descriptor size */
  .long 0x50524553     /* note type */
  .asciz \"PELRES\"
  .balign 4
2:
  .long ${_id}
  .asciz \"${_type}\"
  .balign 4
  .long 4f - 5f
5:
  .incbin \"${_abs}\"
4:
  .balign 4
3:
")
  endwhile()
  string(APPEND _text "\n  .section .note.GNU-stack,\"\",@progbits\n")
  file(GENERATE OUTPUT ${_asm} CONTENT "${_text}")
  target_sources(${target} PRIVATE ${_asm})
  set_source_files_properties(${_asm} PROPERTIES OBJECT_DEPENDS "${_deps}")
endfunction()

# pelbase_no_undefined(<target>)
#   Shared objects must resolve every symbol at link time. clang leaves the sanitizer runtime out of
#   shared objects (the executable brings it), so the check only runs where it can hold.
function(pelbase_no_undefined target)
  if(NOT (PELBASE_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang"))
    target_link_options(${target} PRIVATE -Wl,--no-undefined)
  endif()
endfunction()

# pelbase_add_man_page(<target> <page> <one line> <include.h2m> [COMMANDS])
#   The manual page <page> ("pelbase.1") made by help2man from the program's own --help and
#   --version at every build, with what <include.h2m> adds; COMMANDS adds each command's --help.
#   Without help2man the page is left out, and the configuration says so.
function(pelbase_add_man_page target page name include)
  cmake_parse_arguments(ARG "COMMANDS" "" "" ${ARGN})
  find_program(PELBASE_HELP2MAN help2man)
  if(NOT PELBASE_HELP2MAN)
    message(STATUS "help2man not found: the manual page ${page} is not made")
    return()
  endif()
  string(REGEX MATCH "[0-9]$" _section "${page}")
  set(_out ${CMAKE_BINARY_DIR}/man/${page})
  set(_commands OFF)
  if(ARG_COMMANDS)
    set(_commands ON)
  endif()
  add_custom_command(OUTPUT ${_out}
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
                     COMMAND ${CMAKE_COMMAND} -E env --unset=PELBASE_ROOT ${CMAKE_COMMAND}
                             -DPROGRAM=$<TARGET_FILE:${target}> -DSECTION=${_section} "-DNAME=${name}"
                             -DINCLUDE=${include} -DOUT=${_out} -DCOMMANDS=${_commands}
                             -DHELP2MAN=${PELBASE_HELP2MAN} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
                     DEPENDS ${target} ${include} ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
                     COMMENT "Manual page ${page}")
  add_custom_target(man_${page} ALL DEPENDS ${_out})
  set_property(GLOBAL APPEND PROPERTY PELBASE_MAN_PAGES ${_out})
endfunction()
