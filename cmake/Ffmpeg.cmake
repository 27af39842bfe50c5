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

function(velmora_link_ffmpeg_beside target)
  if(VELMORA_FFMPEG)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -E create_symlink ${VELMORA_FFMPEG} $<TARGET_FILE_DIR:${target}>/ffmpeg
      COMMENT "Linking ffmpeg beside ${target}"
      VERBATIM)
  endif()
endfunction()
