# SPDX-License-Identifier: GPL-3.0-or-later
# Writes Velmora.app's Info.plist as the macOS build does, without a Mac:
#   cmake -DVERSION=<version> -DOUT=<file> -P cmake/WriteInfoPlist.cmake
# CMake fills the template from the MACOSX_BUNDLE_* target properties, which
# the window's build sets from the same settings.
include("${CMAKE_CURRENT_LIST_DIR}/MacBundle.cmake")
velmora_bundle_settings("${VERSION}")
set(MACOSX_BUNDLE_EXECUTABLE_NAME "${VELMORA_BUNDLE_EXECUTABLE}")
set(MACOSX_BUNDLE_BUNDLE_NAME "${VELMORA_BUNDLE_NAME}")
set(MACOSX_BUNDLE_GUI_IDENTIFIER "${VELMORA_BUNDLE_IDENTIFIER}")
set(MACOSX_BUNDLE_BUNDLE_VERSION "${VELMORA_BUNDLE_VERSION}")
set(MACOSX_BUNDLE_SHORT_VERSION_STRING "${VELMORA_BUNDLE_SHORT_VERSION}")
set(MACOSX_BUNDLE_COPYRIGHT "${VELMORA_BUNDLE_COPYRIGHT}")
set(MACOSX_BUNDLE_ICON_FILE "${VELMORA_BUNDLE_ICON_FILE}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/../src/app/macos/Info.plist.in" "${OUT}")
