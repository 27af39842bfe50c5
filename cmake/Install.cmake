# SPDX-License-Identifier: GPL-3.0-or-later
# Install rules shared by the window and velmora-cli on Linux and the BSDs.
# Every file, every link included, is installed by install(FILES|TARGETS)
# with a component, so that `cmake --install --component <c>` and CPack's
# packages (one per component) get exactly their own files:
#   cli  velmora-cli, its manual page and completion, the ffmpeg link in the
#        program folder; nothing that needs Qt
#   gui  the window, its desktop entry, icons, metadata and manual page
# Links are made in the build tree when the build is configured and installed
# as the links they are.

find_program(VELMORA_GZIP gzip REQUIRED)

set(velmora_link_root "${CMAKE_BINARY_DIR}/install-links")

# velmora_install_link(<name> <target> DESTINATION <dir> COMPONENT <c> [EXCLUDE_FROM_ALL])
# Installs a symbolic link <dir>/<name> that points to <target>, as given.
function(velmora_install_link name target)
  cmake_parse_arguments(ARG "EXCLUDE_FROM_ALL" "DESTINATION;COMPONENT" "" ${ARGN})
  set(folder "${velmora_link_root}/${ARG_COMPONENT}/${ARG_DESTINATION}")
  file(MAKE_DIRECTORY "${folder}")
  file(CREATE_LINK "${target}" "${folder}/${name}" SYMBOLIC)
  set(exclude)
  if(ARG_EXCLUDE_FROM_ALL)
    set(exclude EXCLUDE_FROM_ALL)
  endif()
  install(FILES "${folder}/${name}" DESTINATION "${ARG_DESTINATION}" COMPONENT ${ARG_COMPONENT} ${exclude})
endfunction()

# velmora_install_command_link(<program> COMPONENT <c>)
# The command on the search path: bin/<program>, a relative link to the
# program in the program folder. The program follows it to find its folder.
function(velmora_install_command_link program)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  file(RELATIVE_PATH target "${CMAKE_INSTALL_FULL_BINDIR}"
       "${CMAKE_INSTALL_PREFIX}/${VELMORA_INSTALL_PROGRAMDIR}/${program}")
  velmora_install_link(${program} "${target}" DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT ${ARG_COMPONENT})
endfunction()

# velmora_gzip(<source> <output>)
# Compresses <source> as Debian wants it (gzip -9n: best, no name or time
# stamp) when the build runs, by a target of its own in the calling folder.
function(velmora_gzip source output)
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${CMAKE_COMMAND}" "-DGZIP=${VELMORA_GZIP}" "-DIN=${source}" "-DOUT=${output}"
            -P "${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake"
    DEPENDS "${source}" "${PROJECT_SOURCE_DIR}/cmake/Gzip.cmake"
    COMMENT "Compressing ${output}"
    VERBATIM)
  file(RELATIVE_PATH name "${CMAKE_BINARY_DIR}" "${output}")
  string(MAKE_C_IDENTIFIER "velmora_gzip_${name}" target)
  add_custom_target(${target} ALL DEPENDS "${output}")
endfunction()

# velmora_install_manpage(<source> COMPONENT <c>)
# A manual page of section 1, installed compressed.
function(velmora_install_manpage source)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  get_filename_component(name "${source}" NAME)
  set(out "${CMAKE_BINARY_DIR}/man/man1/${name}.gz")
  velmora_gzip("${source}" "${out}")
  install(FILES "${out}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT ${ARG_COMPONENT})
endfunction()

# What Debian wants in /usr/share/doc/<package>: the copyright file and the
# changelog (a native package's changelog.gz), the same for both packages.
set(velmora_changelog "${CMAKE_BINARY_DIR}/packaging/changelog.gz")
velmora_gzip("${PROJECT_SOURCE_DIR}/packaging/changelog" "${velmora_changelog}")

# velmora_install_package_docs(<package> COMPONENT <c>)
function(velmora_install_package_docs package)
  cmake_parse_arguments(ARG "" "COMPONENT" "" ${ARGN})
  install(FILES "${PROJECT_SOURCE_DIR}/packaging/copyright" "${velmora_changelog}"
          DESTINATION "${CMAKE_INSTALL_DATAROOTDIR}/doc/${package}" COMPONENT ${ARG_COMPONENT})
endfunction()

# velmora_install_ffmpeg_link()
# The ffmpeg in the program folder, where both programs look for it.
# The packages (component "cli" installed by itself, as CPack does) carry a
# relative link to the ffmpeg in the installation's own bin folder: under
# /usr, Debian's ffmpeg, which they depend on. An installation of everything
# at once (`cmake --install <build> [--prefix <folder>]`) is one for this
# machine and gets a link to the ffmpeg the build found, which holds below any
# prefix; it comes from the component "machine", which no package takes.
function(velmora_install_ffmpeg_link)
  set(programdir "${CMAKE_INSTALL_PREFIX}/${VELMORA_INSTALL_PROGRAMDIR}")
  file(RELATIVE_PATH packaged "${programdir}" "${CMAKE_INSTALL_FULL_BINDIR}/ffmpeg")
  velmora_install_link(ffmpeg "${packaged}" DESTINATION "${VELMORA_INSTALL_PROGRAMDIR}"
                       COMPONENT cli EXCLUDE_FROM_ALL)
  if(VELMORA_FFMPEG)
    set(local "${VELMORA_FFMPEG}")
  else()
    set(local /usr/bin/ffmpeg)
    message(STATUS "ffmpeg not found; an installation for this machine links ${local}")
  endif()
  velmora_install_link(ffmpeg "${local}" DESTINATION "${VELMORA_INSTALL_PROGRAMDIR}" COMPONENT machine)
endfunction()
