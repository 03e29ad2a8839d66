# cmake -DVUDIVO=<vuDivo> -DPROGRAM=<installed vuDivo> -DIN=<folder> -DOUT=<folder> -P systemd_units.cmake
# The dumper service's units, with the socket name that the built vuDivo computes for the machine
# root "/" and the path where vuDivo is installed.
execute_process(COMMAND "${VUDIVO}" --address OUTPUT_VARIABLE PELBASE_DUMPER_ADDRESS
                OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR PELBASE_DUMPER_ADDRESS STREQUAL "")
  message(FATAL_ERROR "${VUDIVO} --address failed")
endif()
set(PELBASE_DUMPER_PROGRAM "${PROGRAM}")
foreach(_unit pelbase-dumper.socket pelbase-dumper.service)
  configure_file(${IN}/${_unit}.in ${OUT}/${_unit} @ONLY)
endforeach()
