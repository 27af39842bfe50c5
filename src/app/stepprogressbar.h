// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QProgressBar>

// A progress bar driven by a maximum and a position, both starting at 0.
// QProgressBar shows a busy animation when its range is empty (a run over one
// file has a maximum of 0); this one shows an empty bar instead.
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

private:
    void sync()
    {
        const int shownMax = m_max > 0 ? m_max : 1;
        setRange(0, shownMax);
        setValue(m_max > 0 ? qBound(0, m_position, m_max) : 0);
    }

    int m_max = 0;
    int m_position = 0;
};
