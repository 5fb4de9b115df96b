import QtQuick 2.15
import QtQuick.Controls 2.15

// The frame of a page: its background, margins, and the keys every page
// shares (Ctrl++ and Ctrl+- change the font size, Ctrl+0 resets it). The
// page's name goes to the log when it is shown, so a support log tells
// what the person saw.
FocusScope {
    id: base
    focus: true
    default property alias content: column.data
    property alias spacing: column.spacing
    implicitWidth: column.implicitWidth + 2 * Style.margin
    implicitHeight: column.implicitHeight + 2 * Style.margin

    Rectangle { anchors.fill: parent; color: Style.background }

    Column {
        id: column
        x: Style.margin
        y: Style.margin
        width: base.width - 2 * Style.margin
        spacing: Style.gap
    }

    function zoom(factor) {
        var next = factor === 0 ? 1 : Math.min(3, Math.max(0.6, zoomLevel * factor))
        zoomLevel = next
        VorqApp.setFontSizeMultiply(next)
        Style.revision++
    }
    property real zoomLevel: 1
    Shortcut { sequences: ["Ctrl++", "Ctrl+="]; onActivated: base.zoom(1.2) }
    Shortcut { sequence: "Ctrl+-"; onActivated: base.zoom(1 / 1.2) }
    Shortcut { sequence: "Ctrl+0"; onActivated: base.zoom(0) }

    onVisibleChanged: if (visible) vorqState.log("page " + objectName)
    Component.onCompleted: if (visible) vorqState.log("page " + objectName)
}
