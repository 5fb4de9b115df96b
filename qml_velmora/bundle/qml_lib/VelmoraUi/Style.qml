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

    // The font size setting. The application scales every point size by
    // its multiplier as a size is set, so a change is applied by asking
    // again (revision); where the page cannot reach the multiplier, the
    // sizes here carry the scale themselves.
    property real scale: 1
    property bool appScales: false
    property int revision: 0
    function points(size) { return revision >= 0 && appScales ? size : size * scale }
    // app: whether the application's multiplier was set to value.
    function setScale(value, app) {
        appScales = app
        scale = value
        revision++
    }

    readonly property FontMetrics metrics: FontMetrics { font.pointSize: Style.points(Style.bodySize) }
    // Whole pixels, so that nothing (the video items above all) lands
    // between two.
    readonly property real unit: Math.max(8, Math.ceil(metrics.height))
    readonly property real gap: Math.round(unit * 0.6)
    readonly property real margin: Math.round(unit * 1.4)
}
