// The QML font value type with the application's font multiplier: a point
// size a page sets is stored multiplied, and every size read from a stored
// point size is divided again, so a page reads what it set while the text
// renders larger or smaller. Pixel sizes are left alone.
#pragma once

class QQmlEngine;

namespace velmora_qml {

// Once, with the engine that loads the pages, before any page uses a font.
void install_font_scaling(QQmlEngine* engine);

}  // namespace velmora_qml
