// SPDX-License-Identifier: GPL-3.0-or-later
// What the parts of the watch's tree share: the ids of its folders, the keys
// of the files waiting in them, and the record of how a file was left.
#pragma once

#include "system/pathparts.h"
#include "system/writeactivity.h"

#include <sys/stat.h>
#include <time.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::watch::tree {

using Clock = std::chrono::steady_clock;

using Stamp = FileStamp;

// The stamp of the plain file at `path`, following links; none for anything
// else.
inline std::optional<Stamp> stampOf(const std::string &path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return velmora::stampOf(st);
}

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v)
{
    h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
}

inline std::int64_t nanoseconds(const timespec &t) { return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// What a file looked like right after it was handled (or written by the
// work, as a backup), in 16 bytes: the file's identity, size and modification
// time folded into one number, and its change time apart, since a rename
// changes only that. A file found so again is passed over.
struct Record {
    std::uint64_t content = 0;
    std::int64_t changed = 0;

    static Record of(const Stamp &s)
    {
        std::uint64_t h = mix(0, std::uint64_t(s.device));
        h = mix(h, std::uint64_t(s.inode));
        h = mix(h, std::uint64_t(s.size));
        h = mix(h, std::uint64_t(nanoseconds(s.modified)));
        return {h, nanoseconds(s.changed)};
    }
    bool operator==(const Record &) const = default;
};

inline std::string join(const std::string &folder, std::string_view name)
{
    std::string path;
    path.reserve(folder.size() + 1 + name.size());
    path = folder;
    if (path != "/")
        path += '/';
    path += name;
    return path;
}

inline std::string_view lastName(std::string_view path) { return nameOf(path); }

inline std::uint64_t nameKey(std::string_view name) { return std::hash<std::string_view>{}(name); }

// A file's device and inode folded: two names of one file are never worked
// on at once.
inline std::uint64_t fileOf(dev_t device, ino_t inode) { return mix(mix(0, std::uint64_t(device)), std::uint64_t(inode)); }

using FolderId = std::uint32_t;
inline constexpr FolderId kNoFolder = UINT32_MAX;

// A file of the trees: its folder and its name's key.
struct FileKey {
    FolderId folder;
    std::uint64_t name;
    bool operator==(const FileKey &) const = default;
};
struct FileKeyHash {
    std::size_t operator()(const FileKey &k) const { return std::size_t(mix(k.name, k.folder)); }
};

} // namespace velmora::watch::tree
