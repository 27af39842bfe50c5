// SPDX-License-Identifier: GPL-3.0-or-later
#include "watch/dispatch.h"

#include "run/faultseam.h"
#include "run/filejob.h"

#include <algorithm>
#include <chrono>
#include <optional>

namespace velmora::watch::tree {

Dispatch::~Dispatch() { m_crew.reset(); }

Taken Dispatch::takeOn(std::size_t i) const
{
    if (m_halt.load(std::memory_order_relaxed) || (m_stopAt && *m_stopAt) || Clock::now() > m_until)
        return {};
    const Job &j = m_inHand[i % m_inHand.size()];
    faultSeam("take", j.path);
    const WriteStretch::Slot slot(*m_writes, i);
    Taken t = lookAndWork(j, m_work, m_settings);
    if (t.kind == Taken::Kind::Handled && m_sink.line)
        t.line = m_sink.line(t.result);
    return t;
}

Taken Dispatch::faulted(std::size_t i, const char *what) const
{
    const Job &j = m_inHand[i % m_inHand.size()];
    Taken t;
    t.kind = Taken::Kind::Handled;
    t.result.path = j.path;
    t.result.fault = *what ? what : "an unknown error";
    return t;
}

template <class Emit>
void Dispatch::tellSettled(SettledTelling<std::pair<Job, Taken>> &settling, Host &host, Emit &emit)
{
    settling.settle([&](std::pair<Job, Taken> &done, const WriteStretch::Failure &failure) {
        auto &[j, t] = done;
        m_inBatch.erase(j.key);
        m_filesInHand.erase(j.file);
        if (failure && t.kind == Taken::Kind::Handled) {
            failedOnTheDisk(t.result, failure);
            t.line.clear(); // said again as it now stands
        }
        emit(j, std::move(t));
        host.afterTold();
    });
}

Dispatch::Handled Dispatch::handle(const std::atomic<bool> &stop, Host &host, std::size_t batchLimit)
{
    if (!m_crew) {
        m_writes = std::make_unique<WriteStretch>();
        m_crew = std::make_unique<Crew>(std::max(1u, m_settings.jobs));
        m_inHand.resize(std::max<std::size_t>(batchLimit, m_crew->threads()));
    }
    Crew &crew = *m_crew;

    // Lines go out in batches, at most this long after the first of them.
    constexpr auto kFlushAfter = std::chrono::milliseconds(100);
    std::optional<Clock::time_point> unflushed;
    bool outputFailed = false;
    const auto flush = [&] {
        unflushed.reset();
        return host.flush();
    };
    // Nothing more is begun once a stop came or the output failed; and
    // none after a second, so that the loop around comes round again
    // (files that are converted take long), the rest going back to the
    // queue.
    constexpr auto kBatchTime = std::chrono::seconds(1);
    m_until = Clock::now() + kBatchTime;
    m_stopAt = &stop;
    m_halt = false;
    crew.start(
        crew.threads(), m_inHand.size(), {}, [this](std::size_t i) { return takeOn(i); }, KeyCost::Cheap,
        [this](std::size_t i, const char *what) { return faulted(i, what); }, TellOrder::AsDone);
    bool outOfMemory = false;
    const auto emit = [&](const Job &j, Taken &&t) {
        if (!host.tell(j, std::move(t), stop || m_halt, outputFailed))
            return;
        if (!unflushed)
            unflushed = Clock::now();
        if (Clock::now() - *unflushed >= kFlushAfter && !flush()) {
            outputFailed = true;
            m_halt = true;
        }
    };

    // What the workers finished waits for the writes of its stretch.
    SettledTelling<std::pair<Job, Taken>> settling(*m_writes);

    // Files are handed over in bunches while there is room, and told of
    // as they are done; meanwhile the next folders are looked through
    // and inotify's events read and taken in (the close events of our
    // own writes among them), as far as the files told of allow.
    const std::size_t bunch = std::max<std::size_t>(1, batchLimit / 4);
    bool taking = true;
    for (;;) {
        if (taking && (crew.idle() || crew.room() >= bunch) && host.somethingToTake()) {
            if (stop || m_halt || Clock::now() > m_until) {
                taking = false;
            } else {
                host.catchUp();
                std::vector<Job> more = host.takeDue(crew.room());
                for (std::size_t k = 0; k < more.size(); ++k) {
                    m_inBatch.insert(more[k].key);
                    m_inHand[(crew.handed() + k) % m_inHand.size()] = std::move(more[k]);
                }
                if (!more.empty())
                    crew.hand(more.size());
            }
        }
        if (crew.idle()) {
            // Nothing in hand: the folders still to look through come in
            // the loop around, which takes up their files in turn.
            tellSettled(settling, host, emit);
            break;
        }
        const Crew::Done done = crew.collect();
        for (std::size_t k = 0; k < done.results.size(); ++k)
            settling.hold(done.items[k], {std::move(m_inHand[done.items[k] % m_inHand.size()]),
                                          std::move(done.results[k])});
        if (!done.results.empty())
            crew.markTold();
        // The stretch ends as soon as no further file is ready: a file that
        // came alone is told of at once.
        if (done.results.empty() || done.error)
            tellSettled(settling, host, emit);
        if (done.error) {
            // Out of memory: nothing more can be counted on; the watch
            // stops, the files in hand not reached.
            outOfMemory = true;
            m_halt = true;
            for (std::size_t i = crew.told(); i < crew.handed(); ++i) {
                m_inBatch.erase(m_inHand[i % m_inHand.size()].key);
                m_filesInHand.erase(m_inHand[i % m_inHand.size()].file);
            }
            break;
        }
        if (!done.results.empty())
            continue;
        // Every line told is out of the program before the watch turns
        // to anything else: a journal reads a pipe.
        if (unflushed && !flush()) {
            outputFailed = true;
            m_halt = true;
        }
        if (host.meanwhile())
            continue;
        host.readEvents();
        // A while for the next file and the ones after it, so that the
        // watch's thread, woken once, finds a run of files to tell of.
        (void)crew.await(crew.told() + std::max<std::size_t>(1, batchLimit / 8) + 1, std::chrono::milliseconds(20));
    }
    crew.finish();
    host.catchUp();
    const bool flushed = !outputFailed && (!unflushed || flush());
    if (outOfMemory)
        return Handled::OutOfMemory;
    return flushed ? Handled::Fine : Handled::OutputFailed;
}

} // namespace velmora::watch::tree
