# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DGZIP=<gzip> -DIN=<file> -DOUT=<file.gz> -P Gzip.cmake
# The same bytes from the same input on every build: no name, no time stamp.
get_filename_component(folder "${OUT}" DIRECTORY)
file(MAKE_DIRECTORY "${folder}")
execute_process(COMMAND "${GZIP}" -9 -n -c "${IN}" OUTPUT_FILE "${OUT}.part" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}.part")
  message(FATAL_ERROR "gzip failed on ${IN}: ${rc}")
endif()
file(RENAME "${OUT}.part" "${OUT}")
