# SPDX-License-Identifier: GPL-3.0-or-later
# The program's version block: the numbers come from project(... VERSION ...)
# in the top-level CMakeLists.txt, the strings from here. The block is made
# at build time and compiled into the executable in a section of its own.

set(VELMORA_PRODUCT_NAME "Velmora")
set(VELMORA_FILE_DESCRIPTION "Fix QNAP FourCC codes")
set(VELMORA_INTERNAL_NAME "Velmora")
set(VELMORA_COMPANY_NAME "The Velmora developers")
set(VELMORA_LEGAL_COPYRIGHT "The Velmora developers")
set(VELMORA_LEGAL_TRADEMARKS "The Velmora developers")

# velmora_embed_version_block(<target>)
# Adds the generated block to <target>'s sources. Needs the host tool target
# velmora_mkversionblock (tools/).
function(velmora_embed_version_block target)
  set(numbers)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${Velmora_VERSION_${part}}" STREQUAL "")
      list(APPEND numbers 0)
    else()
      list(APPEND numbers "${Velmora_VERSION_${part}}")
    endif()
  endforeach()
  list(JOIN numbers "." file_version)

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_versionblock.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND velmora_mkversionblock "${out}" "${file_version}" "0.0.0.0"
            "ProductName=${VELMORA_PRODUCT_NAME}"
            "FileVersion=${file_version}"
            "FileDescription=${VELMORA_FILE_DESCRIPTION}"
            "InternalName=${VELMORA_INTERNAL_NAME}"
            "OriginalFilename=${VELMORA_INTERNAL_NAME}"
            "Comments="
            "ProductVersion="
            "CompanyName=${VELMORA_COMPANY_NAME}"
            "LegalCopyright=${VELMORA_LEGAL_COPYRIGHT}"
            "LegalTrademarks=${VELMORA_LEGAL_TRADEMARKS}"
    DEPENDS velmora_mkversionblock
    COMMENT "Writing the version block of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()
