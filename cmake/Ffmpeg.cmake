# SPDX-License-Identifier: GPL-3.0-or-later
# ffmpeg is expected in the program's own folder. A build gets a link there to
# the system's ffmpeg, found when the build is configured, so the conversion
# preset works straight from the build folder. Another ffmpeg can be put in
# its place by hand, or chosen with -DVELMORA_FFMPEG=/path/to/ffmpeg.
find_program(VELMORA_FFMPEG ffmpeg)
if(NOT VELMORA_FFMPEG)
  message(WARNING "ffmpeg not found: the conversion preset will report it missing "
                  "until an ffmpeg is put beside the executables.")
endif()

# Outside a macOS bundle both programs are built into one folder of the
# build, bin/, so that a build can be used from there as it stands; they
# share the one link to ffmpeg in it, made once, before either of them.
set(VELMORA_PROGRAM_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/bin")

function(velmora_link_ffmpeg_beside target)
  if(NOT VELMORA_FFMPEG)
    return()
  endif()
  if(APPLE)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${VELMORA_FFMPEG} $<TARGET_FILE_DIR:${target}>/ffmpeg
      COMMENT "Linking ffmpeg beside ${target}"
      VERBATIM)
    return()
  endif()
  if(NOT TARGET velmora_ffmpeg_link)
    set(link "${VELMORA_PROGRAM_OUTPUT_DIRECTORY}/ffmpeg")
    add_custom_command(OUTPUT "${link}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${VELMORA_PROGRAM_OUTPUT_DIRECTORY}"
      COMMAND ${CMAKE_COMMAND} -E create_symlink "${VELMORA_FFMPEG}" "${link}"
      COMMENT "Linking ffmpeg into bin/"
      VERBATIM)
    add_custom_target(velmora_ffmpeg_link DEPENDS "${link}")
  endif()
  add_dependencies(${target} velmora_ffmpeg_link)
endfunction()
