// SPDX-License-Identifier: GPL-3.0-or-later
#include "workprogress.h"

#include <QLocale>

#include <algorithm>

namespace {

// A recording's time as a player shows it: 6:05, 1:02:03.
QString playingTime(std::uint64_t microseconds)
{
    // Whole seconds only, the fraction dropped: 365,900,000 microseconds give 365 and read 6:05.
    const std::uint64_t s = microseconds / 1'000'000;
    // From one hour on the minutes wrap at 60 and are padded: 3723 seconds read 1:02:03.
    if (s >= 3600)
        return QStringLiteral("%1:%2:%3")
            .arg(s / 3600)
            .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
            .arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
}

// The C locale keeps the text the same under every user locale; units step by 1024, so 1536 reads
// 1.5 KiB.
QString bytes(std::uint64_t count)
{
    return QLocale::c().formattedDataSize(qint64(count), 1, QLocale::DataSizeIecFormat);
}

} // namespace

void WorkProgress::copying(const std::string &path, std::uint64_t copied, std::uint64_t total)
{
    const std::lock_guard lock(m_mutex);
    // Replaces the path's earlier step, so a file has one entry however often it reports.
    m_inHand[path] = {Kind::Backup, copied, total};
}

void WorkProgress::converting(const std::string &path, std::chrono::microseconds done, std::chrono::microseconds length)
{
    ffmpegAt(Kind::Conversion, path, done, length);
}

void WorkProgress::copyingToMp4(const std::string &path, std::chrono::microseconds done, std::chrono::microseconds length)
{
    ffmpegAt(Kind::PlayableCopy, path, done, length);
}

void WorkProgress::ffmpegAt(Kind kind, const std::string &path, std::chrono::microseconds done,
                            std::chrono::microseconds length)
{
    const std::lock_guard lock(m_mutex);
    // A negative time is raised to 0 before the cast, which would otherwise turn it into a huge
    // unsigned number.
    m_inHand[path] = {kind, std::uint64_t(std::max<std::int64_t>(done.count(), 0)),
                      std::uint64_t(std::max<std::int64_t>(length.count(), 0))};
}

// The file's share leaves doneInHand() and its line() becomes empty; an unlisted path changes
// nothing.
void WorkProgress::finished(const std::string &path)
{
    const std::lock_guard lock(m_mutex);
    m_inHand.erase(path);
}

// Adds up fractions of files: 50 of 200 and 30 of 40 give 0.25 + 0.75 = 1.0. A step whose whole is
// 0 adds nothing, and none adds more than 1.
double WorkProgress::doneInHand() const
{
    const std::lock_guard lock(m_mutex);
    double sum = 0;
    for (const auto &[path, step] : m_inHand)
        if (step.whole > 0)
            sum += std::min(1.0, double(step.done) / double(step.whole));
    return sum;
}

QString WorkProgress::line(const std::string &path) const
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_inHand.find(path);
    if (it == m_inHand.end())
        return {};
    // The reference points into the map, so it holds only while the lock is held.
    const Step &step = it->second;
    if (step.kind != Kind::Backup) {
        const QString what = step.kind == Kind::Conversion ? QStringLiteral("Converting")
                                                           : QStringLiteral("Making a playable copy");
        return step.whole > 0 ? QStringLiteral("%1: %2 of %3").arg(what, playingTime(step.done), playingTime(step.whole))
                              : QStringLiteral("%1: %2").arg(what, playingTime(step.done));
    }
    // Without a total there is no percentage, and the division below would be by zero.
    if (step.whole == 0)
        return QStringLiteral("Making a backup: %1").arg(bytes(step.done));
    // The percentage rounds down, 199 of 200 giving 99, and stops at 100 if more was copied than
    // the total.
    return QStringLiteral("Making a backup: %1 of %2 (%3%)")
        .arg(bytes(step.done), bytes(step.whole))
        .arg(std::min<std::uint64_t>(100, step.done * 100 / step.whole));
}
