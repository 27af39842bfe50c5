// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProgressBar>

#include <optional>

// A progress bar driven by a maximum and a position, both starting at 0.
// QProgressBar shows a busy animation when its range is empty (a run over one
// file has a maximum of 0); this one shows an empty bar instead.
//
// Within a long file the bar shows a part of its length instead (work done
// inside the files in hand, a single file's run included); once that part is
// let go it shows the position again.
class StepProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit StepProgressBar(QWidget *parent = nullptr) : QProgressBar(parent) { sync(); }

    [[nodiscard]] int Max() const { return m_max; }
    [[nodiscard]] int Position() const { return m_position; }
    void setMax(int max)
    {
        m_max = max;
        sync();
    }
    void setPosition(int position)
    {
        m_position = position;
        sync();
    }
    // `part` of the whole length (0 to 1), or the position again when unset.
    void setShownPart(std::optional<double> part)
    {
        m_part = part;
        sync();
    }

private:
    // Steps of a shown part: finer than any bar is wide.
    static constexpr int kPartSteps = 10000;

    void sync()
    {
        if (m_part) {
            setRange(0, kPartSteps);
            setValue(int(qBound(0.0, *m_part, 1.0) * kPartSteps));
            return;
        }
        const int shownMax = m_max > 0 ? m_max : 1;
        setRange(0, shownMax);
        setValue(m_max > 0 ? qBound(0, m_position, m_max) : 0);
    }

    int m_max = 0;
    int m_position = 0;
    std::optional<double> m_part;
};
