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

# velmora_version_block_source(<name> <out_var>)
# Sets <out_var> to the C++ file, generated at build time, that holds the
# block; <name> names the file. Needs the host tool target
# velmora_mkversionblock (tools/).
function(velmora_version_block_source name out_var)
  set(numbers)
  foreach(part MAJOR MINOR PATCH TWEAK)
    if("${Velmora_VERSION_${part}}" STREQUAL "")
      list(APPEND numbers 0)
    else()
      list(APPEND numbers "${Velmora_VERSION_${part}}")
    endif()
  endforeach()
  list(JOIN numbers "." file_version)

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${name}_versionblock.cpp")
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
    COMMENT "Writing the version block of ${name}"
    VERBATIM)
  set(${out_var} "${out}" PARENT_SCOPE)
endfunction()

# velmora_embed_version_block(<target>)
# Adds the generated block to <target>'s sources.
function(velmora_embed_version_block target)
  velmora_version_block_source(${target} source)
  target_sources(${target} PRIVATE "${source}")
endfunction()
