# SPDX-License-Identifier: GPL-3.0-or-later
# `cpack -G DEB` (or the `package` target) makes one Debian package per
# component, both installing into /usr:
#   velmora-cli  the command-line program: no Qt, depends on ffmpeg
#   velmora      the window; depends on velmora-cli, whose ffmpeg link in the
#                program folder it uses, and on the Qt libraries it links
# Library dependencies are read from the executables by dpkg-shlibdeps;
# ffmpeg, which is started and not linked, is named by hand.

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME velmora)
set(CPACK_PACKAGE_VENDOR "The Velmora developers")
set(CPACK_PACKAGE_CONTACT "The Velmora developers <velmora-dev@users.noreply.invalid>")
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL cli)
if(VELMORA_BUILD_GUI)
  list(APPEND CPACK_COMPONENTS_ALL gui)
endif()
# Both come from one source, whose changelog they carry.
set(CPACK_DEBIAN_PACKAGE_SOURCE velmora)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Folders as Debian has them, whatever the umask of the one who builds.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# Each line of a description becomes one line of the package's description.
set(velmora_what
  "Network video recorders and IP cameras tag the video stream of their AVI"
  "files with uncommon codes (\"qIVG\", \"q264\") that most players refuse."
  "Velmora changes that four-byte code in the file header, in place, to"
  "\"MJPG\" or \"H264\", after a backup copy or a remux through ffmpeg if"
  "wished, and the recordings play.")

set(CPACK_COMPONENT_CLI_DISPLAY_NAME "velmora-cli")
set(CPACK_DEBIAN_CLI_PACKAGE_NAME velmora-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS ffmpeg)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION video)
string(JOIN "\n" CPACK_COMPONENT_CLI_DESCRIPTION
  "make camera and video recorder AVI files play (command line)"
  ${velmora_what}
  ""
  "This package holds velmora-cli, for servers and network storage reached"
  "over SSH; it needs no graphical libraries.")

set(CPACK_COMPONENT_GUI_DISPLAY_NAME "velmora")
set(CPACK_DEBIAN_GUI_PACKAGE_NAME velmora)
set(CPACK_COMPONENT_GUI_DEPENDS cli)
set(CPACK_DEBIAN_GUI_PACKAGE_SECTION video)
string(JOIN "\n" CPACK_COMPONENT_GUI_DESCRIPTION
  "make camera and video recorder AVI files play"
  ${velmora_what}
  ""
  "This package holds the window program, with its menu entry; the"
  "command-line program comes with velmora-cli.")
# velmora-cli in exactly this version: the window shares its program folder.
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

include(CPack)
