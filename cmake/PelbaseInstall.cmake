# What `cmake --install` puts where. Three parts, one a Debian package each (debian/rules installs
# them one by one with --component):
#
#   library      libpelbase.so.<major> in the library folder, and beside it, in the private folder
#                <libdir>/pelbase, what the library needs and nobody else may link: the Linux layer,
#                the root libraries and the sibling modules
#   development  the public headers in include/pelbase, the link libpelbase.so, pelbase.pc and the
#                CMake package (the imported target pelbase::pelbase)
#   programs     the host and vuDivo in the product's program folder with the language modules,
#                pelbase on PATH, the manual pages and the dumper service's systemd units
#
# Nothing installed names the build tree: every binary finds the private libraries through a RUNPATH
# relative to its own folder.
include(GNUInstallDirs)

# The program folder: /opt/<company>/<product> for an installation into /usr, as the library
# expects on a real machine; under the prefix for any other (a staging or test prefix).
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(_program_default "/opt/${PELBASE_COMPANY_NAME}/${PELBASE_PRODUCT_FOLDER}")
else()
  set(_program_default "opt/${PELBASE_COMPANY_NAME}/${PELBASE_PRODUCT_FOLDER}")
endif()
set(PELBASE_INSTALL_PROGRAMDIR "${_program_default}" CACHE PATH "The product's program folder (host, vuDivo, languages)")
# The library looks for its modules in the folder "pelbase" beside it (base/module_interface.cpp).
set(PELBASE_INSTALL_PRIVATEDIR "${CMAKE_INSTALL_LIBDIR}/pelbase")
# systemd's own folder for the units of packages on a real machine (/lib/systemd/system on Debian 12).
set(_unit_default "lib/systemd/system")
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  pkg_get_variable(_systemd_units systemd systemdsystemunitdir)
  if(_systemd_units)
    set(_unit_default "${_systemd_units}")
  else()
    set(_unit_default "/lib/systemd/system")
  endif()
endif()
set(PELBASE_INSTALL_UNITDIR "${_unit_default}" CACHE PATH "systemd system units")

function(_pelbase_full out dir)
  if(IS_ABSOLUTE "${dir}")
    set(${out} "${dir}" PARENT_SCOPE)
  else()
    set(${out} "${CMAKE_INSTALL_PREFIX}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
_pelbase_full(_libdir "${CMAKE_INSTALL_LIBDIR}")
_pelbase_full(_privdir "${PELBASE_INSTALL_PRIVATEDIR}")
_pelbase_full(_progdir "${PELBASE_INSTALL_PROGRAMDIR}")
_pelbase_full(_bindir "${CMAKE_INSTALL_BINDIR}")
_pelbase_full(_includedir "${CMAKE_INSTALL_INCLUDEDIR}")
file(RELATIVE_PATH _lib_to_priv "${_libdir}" "${_privdir}")
file(RELATIVE_PATH _prog_to_priv "${_progdir}" "${_privdir}")
file(RELATIVE_PATH _prog_to_lib "${_progdir}" "${_libdir}")

# --- library
set_target_properties(pelbase PROPERTIES INSTALL_RPATH "$ORIGIN/${_lib_to_priv}")
install(TARGETS pelbase LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_SKIP)
set(_private_libraries pelbase_sys qmoCmnBS qmoCmnIS qmoCmnOS qmoEngLdr
                       qmo_dll_loader qmo_log_module qmo_property qmo_tasks_core)
set_target_properties(${_private_libraries} PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS ${_private_libraries} LIBRARY DESTINATION ${PELBASE_INSTALL_PRIVATEDIR} COMPONENT library)

# --- development
install(TARGETS pelbase LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development NAMELINK_ONLY)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/pelbase DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        COMPONENT development FILES_MATCHING PATTERN "*.h" PATTERN "internal" EXCLUDE)
configure_file(${PROJECT_SOURCE_DIR}/cmake/pelbase.pc.in ${CMAKE_BINARY_DIR}/install/pelbase.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/install/pelbase.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT development)
include(CMakePackageConfigHelpers)
set(PELBASE_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/pelbase")
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/pelbaseConfig.cmake.in
                              ${CMAKE_BINARY_DIR}/install/pelbaseConfig.cmake
                              INSTALL_DESTINATION ${PELBASE_CMAKEDIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(${CMAKE_BINARY_DIR}/install/pelbaseConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/install/pelbaseConfig.cmake ${CMAKE_BINARY_DIR}/install/pelbaseConfigVersion.cmake
        DESTINATION ${PELBASE_CMAKEDIR} COMPONENT development)

# --- programs
# The library itself too, for an installation whose library folder is not the system's.
set(_program_rpath "$ORIGIN/${_prog_to_priv}")
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  list(APPEND _program_rpath "$ORIGIN/${_prog_to_lib}")
endif()
set_target_properties(pelbase_cli vuDivo PROPERTIES INSTALL_RPATH "${_program_rpath}")
install(TARGETS pelbase_cli vuDivo RUNTIME DESTINATION ${PELBASE_INSTALL_PROGRAMDIR} COMPONENT programs)
get_property(_languages GLOBAL PROPERTY PELBASE_LANGUAGE_MODULES)
while(_languages)
  list(POP_FRONT _languages _target _id)
  install(TARGETS ${_target} LIBRARY DESTINATION ${PELBASE_INSTALL_PROGRAMDIR}/${_id} COMPONENT programs)
endwhile()
# pelbase on PATH: a link to the host in the program folder, which finds its libraries from there.
# Worked out when installing, so that an install with another --prefix links its own host.
install(CODE "
  set(_bin \"${CMAKE_INSTALL_BINDIR}\")
  set(_program \"${PELBASE_INSTALL_PROGRAMDIR}\")
  foreach(_dir _bin _program)
    if(NOT IS_ABSOLUTE \"\${\${_dir}}\")
      set(\${_dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${_dir}}\")
    endif()
  endforeach()
  set(_link \"\$ENV{DESTDIR}\${_bin}/pelbase\")
  file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${_bin}\")
  file(REMOVE \"\${_link}\")
  file(CREATE_LINK \"\${_program}/pelbase\" \"\${_link}\" SYMBOLIC)
  message(STATUS \"Installing: \${_link} -> \${_program}/pelbase\")
" COMPONENT programs)
# The manual pages, made from the programs' own --help (see tools/).
get_property(_pages GLOBAL PROPERTY PELBASE_MAN_PAGES)
foreach(_page ${_pages})
  string(REGEX MATCH "[0-9]$" _section "${_page}")
  install(FILES ${_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section} COMPONENT programs)
endforeach()

# The dumper service's units, made from the built vuDivo (the socket's name) and the install layout.
set(_units ${CMAKE_BINARY_DIR}/systemd/pelbase-dumper.socket ${CMAKE_BINARY_DIR}/systemd/pelbase-dumper.service)
add_custom_command(OUTPUT ${_units}
                   COMMAND ${CMAKE_COMMAND} -E env --unset=PELBASE_ROOT ${CMAKE_COMMAND}
                           -DVUDIVO=$<TARGET_FILE:vuDivo> "-DPROGRAM=${_progdir}/vuDivo"
                           -DIN=${PROJECT_SOURCE_DIR}/tools/vuDivo -DOUT=${CMAKE_BINARY_DIR}/systemd
                           -P ${PROJECT_SOURCE_DIR}/cmake/systemd_units.cmake
                   DEPENDS vuDivo ${PROJECT_SOURCE_DIR}/cmake/systemd_units.cmake
                           ${PROJECT_SOURCE_DIR}/tools/vuDivo/pelbase-dumper.socket.in
                           ${PROJECT_SOURCE_DIR}/tools/vuDivo/pelbase-dumper.service.in
                   COMMENT "systemd units of the dumper service")
add_custom_target(pelbase_units ALL DEPENDS ${_units})
install(FILES ${_units} DESTINATION ${PELBASE_INSTALL_UNITDIR} COMPONENT programs)
