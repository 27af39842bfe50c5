// SPDX-License-Identifier: GPL-3.0-or-later
#include "run/filejob.h"

#include "intake/filenames.h"
#include "intake/folderscan.h"
#include "system/programfolder.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>

namespace velmora {

namespace {

constexpr std::array<Preset, 3> kPresets{{
    {"mjpeg", "MJPEG (old)", "qIVG", "MJPG", false},
    {"mp4", "MP4 (new wo/audio)", "q264", "H264", false},
    {"mp4-audio", "MP4 (new w/audio)", "q264", "H264", true},
}};

bool isFolder(const std::string &path)
{
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

std::span<const Preset> presets() { return kPresets; }

const Preset *findPreset(std::string_view name)
{
    for (const Preset &p : kPresets)
        if (p.name == name)
            return &p;
    return nullptr;
}

const Preset *presetFixing(const FourCC &format)
{
    if (format == fourccFromText("qIVG"))
        return findPreset("mjpeg");
    if (format == fourccFromText("q264"))
        return findPreset("mp4-audio");
    return nullptr;
}

void filesFromPaths(std::span<const std::string> paths, const std::function<void(std::string &&)> &onFile,
                    const std::function<void(const std::string &)> &onSkipped)
{
    for (const std::string &path : paths) {
        if (isFolder(path))
            scanFolder(path, onFile);
        else if (path.empty())
            continue;
        else if (isAviName(path))
            onFile(std::string(path));
        else if (onSkipped)
            onSkipped(path);
    }
}

std::string ffmpegBeside(std::string_view argv0) { return programFolder(argv0) + "ffmpeg"; }

FileStepResult convertAndPatch(const std::string &path, const FourCC &current, const FourCC &replacement,
                               const ConvertFunction &convert)
{
    FileStepResult result;
    struct stat before {};
    if (convert) {
        if (::stat(path.c_str(), &before) != 0)
            before = {};
        result.conversion = convert(path);
        if (*result.conversion == ConversionOutcome::FfmpegMissing || *result.conversion == ConversionOutcome::NoChild)
            return result;
    }
    result.patch = patchFile(path, current, replacement);
    // The converted file keeps the recording's time through its patch as well.
    if (result.conversion == ConversionOutcome::Converted && result.patch == PatchOutcome::Patched
        && before.st_mtim.tv_sec != 0) {
        const std::array<timespec, 2> times{before.st_atim, before.st_mtim};
        (void)::utimensat(AT_FDCWD, path.c_str(), times.data(), 0);
    }
    return result;
}

} // namespace velmora
