// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

class QComboBox;

// Rows of the drop-down list get a fixed height in pixels.
void setDropDownRowHeight(QComboBox *box, int height);

// Completes what is typed into an editable box from its own list: when a
// character key is released with the caret at the end, the first entry from
// the top that begins with the text (letter case ignored) replaces it, in the
// entry's own letter case, with the completed tail selected so the next key
// replaces it. The up and down keys do not step through the list meanwhile.
void enableEndOfLineCompletion(QComboBox *box);
