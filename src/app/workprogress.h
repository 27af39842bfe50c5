// SPDX-License-Identifier: GPL-3.0-or-later
// How far the work on the files in hand has got, told by the threads that do
// it (a backup copy's bytes, ffmpeg's position) and read by the window,
// which moves its bars and says it in the entries' hints.
#pragma once

#include <QString>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

class WorkProgress {
public:
    // From the working threads.
    void copying(const std::string &path, std::uint64_t copied, std::uint64_t total);
    void converting(const std::string &path, std::chrono::microseconds done, std::chrono::microseconds length);
    void copyingToMp4(const std::string &path, std::chrono::microseconds done, std::chrono::microseconds length);

    // The file's result has been taken: it is in hand no more.
    void finished(const std::string &path);

    // The files in hand together, each counted by the share of it done
    // (0 to 1); one whose share cannot be told counts 0.
    [[nodiscard]] double doneInHand() const;
    // What is being done to the file at `path` and how far it has got, in a
    // line of its own ("Converting: 6:05 of 15:00"); empty when it is not
    // in hand.
    [[nodiscard]] QString line(const std::string &path) const;

private:
    enum class Kind { Backup, Conversion, PlayableCopy };
    struct Step {
        Kind kind = Kind::Backup;
        std::uint64_t done = 0;  // bytes, or microseconds of the recording
        std::uint64_t whole = 0; // the same; 0 when unknown
    };
    void ffmpegAt(Kind kind, const std::string &path, std::chrono::microseconds done, std::chrono::microseconds length);
    mutable std::mutex m_mutex;
    std::map<std::string, Step> m_inHand;
};
