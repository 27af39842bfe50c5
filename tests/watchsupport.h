// SPDX-License-Identifier: GPL-3.0-or-later
// `velmora-cli --watch` as the tests run it: started on folders, its lines
// read as they come, stopped by a signal. Needs VELMORA_CLI_PATH.
#pragma once

#include <QDateTime>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QStringList>

#include <signal.h>
#include <sys/types.h>

// Runs `velmora-cli --watch ARGS`; killed with the object when still running.
// The line the watch starts with (what it watches) is read at once and kept
// apart (startLine), so that the lines after it are what a test reads.
// Its lines go to pipes, so each starts with the local time (unless
// --no-timestamps, or --json on standard output): the time is taken off
// each line read, and kept (times()); a line without one reads as
// "(no time) LINE", which no test expects.
class Watcher {
public:
    explicit Watcher(const QStringList &args,
                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
    {
        m_process.setProcessEnvironment(environment);
        m_process.setStandardInputFile(QProcess::nullDevice());
        m_stamped[0] = !args.contains("--no-timestamps") && !args.contains("--json");
        m_stamped[1] = !args.contains("--no-timestamps");
        m_process.start(QStringLiteral(VELMORA_CLI_PATH), QStringList{"--watch"} + args);
        m_startLine = nextErrorLine();
    }
    ~Watcher()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished();
        }
    }
    // The next line of standard output; waits (up to two minutes, as a safety
    // net only) until it comes or the process ends.
    QString nextLine() { return next(QProcess::StandardOutput); }
    QString nextErrorLine() { return next(QProcess::StandardError); }
    // Sends a signal and waits for the end; the exit code, or -1 when the
    // process did not end normally.
    int stop(int signal)
    {
        // A process that has ended has no number: kill(0) would signal our
        // whole process group (the test runner included).
        const pid_t pid = pid_t(m_process.processId());
        if (pid <= 0 || ::kill(pid, signal) != 0)
            return -1;
        return finished();
    }
    int finished()
    {
        if (!m_process.waitForFinished(120000) || m_process.exitStatus() != QProcess::NormalExit)
            return -1;
        return m_process.exitCode();
    }
    // What is left of standard output or standard error after the end.
    QStringList rest(QProcess::ProcessChannel channel)
    {
        m_process.setReadChannel(channel);
        QStringList lines = QString::fromUtf8(m_process.readAll()).split('\n', Qt::SkipEmptyParts);
        for (QString &line : lines)
            line = untimed(channel, line);
        return lines;
    }
    // The times the lines read so far started with, as written.
    const QStringList &times() const { return m_times; }

    QProcess &process() { return m_process; }
    const QString &startLine() const { return m_startLine; }

private:
    QString next(QProcess::ProcessChannel channel)
    {
        m_process.setReadChannel(channel);
        for (int waited = 0; !m_process.canReadLine() && waited < 1200; ++waited) {
            if (m_process.state() == QProcess::NotRunning) {
                m_process.setReadChannel(channel);
                break;
            }
            m_process.waitForReadyRead(100);
            m_process.setReadChannel(channel);
        }
        const QString line = QString::fromUtf8(m_process.readLine());
        return untimed(channel, line.endsWith('\n') ? line.chopped(1) : line);
    }
    QString untimed(QProcess::ProcessChannel channel, const QString &line)
    {
        if (!m_stamped[channel == QProcess::StandardError ? 1 : 0] || line.isEmpty())
            return line;
        static const QRegularExpression time("^(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d:\\d\\d) ");
        const QRegularExpressionMatch m = time.match(line);
        if (!m.hasMatch() || !QDateTime::fromString(m.captured(1), Qt::ISODate).isValid())
            return "(no time) " + line;
        m_times << m.captured(1);
        return line.mid(m.capturedLength(0));
    }

    QProcess m_process;
    bool m_stamped[2] = {true, true};
    QStringList m_times;
    QString m_startLine;
};
