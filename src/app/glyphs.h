// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

#include <QIcon>
#include <QString>

namespace velmora {

// Loads a button glyph (a bitmap on a magenta background, red 255, green 0,
// blue 255) and returns it as an icon whose magenta pixels are transparent.
// Only the exact key colour is cleared; every other pixel keeps its colour.
// A path that does not name a readable image gives a null icon.
[[nodiscard]] QIcon glyphIcon(const QString& resourcePath);

// The program's icon, with its 16 x 16, 32 x 32 and 128 x 128 images.
[[nodiscard]] QIcon applicationIcon();

} // namespace velmora
