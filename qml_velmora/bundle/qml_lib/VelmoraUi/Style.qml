pragma Singleton
import QtQuick 2.15

// The pages' one look: colours, type sizes and spacing. Sizes are in points
// and spacing follows the body font, so everything grows with the
// application's font size setting.
QtObject {
    readonly property color background: "#f4f6f8"
    readonly property color surface: "#ffffff"
    readonly property color text: "#1d2733"
    readonly property color muted: "#55606e"
    readonly property color accent: "#1f5fa8"
    readonly property color accentText: "#ffffff"
    readonly property color good: "#1d7a3a"
    readonly property color warning: "#a85a00"
    readonly property color bad: "#b3261e"
    readonly property color border: "#c9d1da"
    readonly property color live: "#b3261e"

    readonly property real bodySize: 11
    readonly property real headingSize: 16
    readonly property real codeSize: 30

    // Raised whenever the font size setting changes, so bindings that use
    // the sizes ask again and the application scales them anew.
    property int revision: 0
    function points(size) { return revision >= 0 ? size : size }

    readonly property FontMetrics metrics: FontMetrics { font.pointSize: Style.points(Style.bodySize) }
    readonly property real unit: Math.max(8, metrics.height)
    readonly property real gap: unit * 0.6
    readonly property real margin: unit * 1.4
}
