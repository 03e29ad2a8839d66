# The layers include downwards only: the Linux layer includes nothing of the library, the portable
# subsystems include no platform header, and the suite substitutes and the host include no library
# header (they reach the library through its interfaces and share only suite/interfaces and the
# Linux layer with it).
set(_library_headers "#include [\"<](base|lang|settings|submit|notify|support|net|crashguard)/")
set(_platform_headers "#include <(unistd|fcntl|dlfcn|dirent|poll|signal|pthread|link|elf|termios)\\.h>|#include <sys/")
set(_rules
  "src/sys|${_library_headers}"
  "src/base,src/lang,src/settings,src/submit,src/notify,src/support,src/net,src/crashguard|${_platform_headers}"
  "suite,tools|${_library_headers}")
set(_broken "")
foreach(_rule ${_rules})
  # "<folders>|<pattern>"; the pattern holds "|" of its own.
  string(FIND "${_rule}" "|" _bar)
  string(SUBSTRING "${_rule}" 0 ${_bar} _folders)
  math(EXPR _bar "${_bar} + 1")
  string(SUBSTRING "${_rule}" ${_bar} -1 _pattern)
  string(REPLACE "," ";" _folders "${_folders}")
  foreach(_folder ${_folders})
    file(GLOB_RECURSE _files ${ROOT}/${_folder}/*.h ${ROOT}/${_folder}/*.cpp ${ROOT}/${_folder}/*.c)
    foreach(_file ${_files})
      file(STRINGS ${_file} _hits REGEX "${_pattern}")
      foreach(_hit ${_hits})
        string(REPLACE "${ROOT}/" "" _name ${_file})
        list(APPEND _broken "${_name}: ${_hit}")
      endforeach()
    endforeach()
  endforeach()
endforeach()
if(_broken)
  string(REPLACE ";" "\n  " _text "${_broken}")
  message(FATAL_ERROR "includes against the layering:\n  ${_text}")
endif()
message(STATUS "every include points down")
