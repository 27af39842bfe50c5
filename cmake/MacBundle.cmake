# SPDX-License-Identifier: GPL-3.0-or-later
# What Velmora.app's Info.plist says, from the project's version. Used by the
# window's build on macOS (src/app/CMakeLists.txt) and, in script mode, by
# cmake/WriteInfoPlist.cmake, through which the suite checks the property list
# on any system.

# velmora_bundle_settings(<version>)
# Sets VELMORA_BUNDLE_* in the caller's scope. CFBundleVersion and
# CFBundleShortVersionString are read by macOS as at most three numbers, so
# both are the first three of <version>; the fourth stays in the program's
# version block.
function(velmora_bundle_settings version)
  string(REGEX MATCH "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?" three "${version}")
  if(three STREQUAL "")
    message(FATAL_ERROR "velmora_bundle_settings: \"${version}\" does not start with a number")
  endif()
  set(VELMORA_BUNDLE_EXECUTABLE Velmora PARENT_SCOPE)
  set(VELMORA_BUNDLE_NAME Velmora PARENT_SCOPE)
  set(VELMORA_BUNDLE_IDENTIFIER org.velmora.Velmora PARENT_SCOPE)
  set(VELMORA_BUNDLE_VERSION "${three}" PARENT_SCOPE)
  set(VELMORA_BUNDLE_SHORT_VERSION "${three}" PARENT_SCOPE)
  set(VELMORA_BUNDLE_COPYRIGHT "The Velmora developers" PARENT_SCOPE)
  set(VELMORA_BUNDLE_ICON_FILE velmora.icns PARENT_SCOPE)
endfunction()
