# SPDX-License-Identifier: GPL-3.0-or-later
# bash completion for velmora-cli                          -*- shell-script -*-
# Installed as share/bash-completion/completions/velmora-cli, which
# bash-completion loads the first time the command is completed.

_velmora_cli()
{
    local cur prev words cword split
    _init_completion -s || return

    case $prev in
        --from | --to)
            # The codes recorders write and the ones players want.
            COMPREPLY=($(compgen -W 'qIVG q264 MJPG H264' -- "$cur"))
            return
            ;;
        --preset)
            COMPREPLY=($(compgen -W 'mjpeg mp4 mp4-audio auto auto-audio' -- "$cur"))
            return
            ;;
        --ffmpeg)
            _filedir
            return
            ;;
        --jobs)
            COMPREPLY=($(compgen -W "1 2 4 8 $(_ncpus)" -- "$cur"))
            return
            ;;
        --settle)
            # Seconds a recording must stay unchanged before it is converted.
            COMPREPLY=($(compgen -W '0 3 10 60' -- "$cur"))
            return
            ;;
        --reserve)
            # Free space an MP4 copy must leave: a share or a size.
            COMPREPLY=($(compgen -W '10% 5% 0 1G 10G' -- "$cur"))
            return
            ;;
        --rescan)
            # Seconds between two listings of every watched folder.
            COMPREPLY=($(compgen -W '0 30 60 300' -- "$cur"))
            return
            ;;
        --help | -h | --version)
            return
            ;;
    esac

    $split && return

    # After "--" every word is a path.
    local i
    for ((i = 1; i < cword; i++)); do
        [[ ${words[i]} == -- ]] && {
            _filedir avi
            return
        }
    done

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W '--from --to --preset --ffmpeg --backup --list
            --dry-run --watch --handler --json --jobs --restore --keep-times
            --settle --mp4 --reserve --rescan --help --version --' -- "$cur"))
        return
    fi

    # AVI files (any letter case) and folders, which are searched for them.
    _filedir avi
} &&
    complete -F _velmora_cli velmora-cli

# ex: filetype=sh
