import QtQuick 2.15
import QtQuick.Controls 2.15

// A button a keyboard reaches: Tab stops on it, Enter and Space press it.
// "primary" fills it with the accent colour.
Button {
    id: button
    property bool primary: false
    focusPolicy: Qt.StrongFocus
    font.pointSize: Style.points(Style.bodySize)
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()
    leftPadding: Style.unit
    rightPadding: Style.unit
    topPadding: Style.unit * 0.45
    bottomPadding: Style.unit * 0.45
    contentItem: Text {
        text: button.text
        font: button.font
        color: button.primary && button.enabled ? Style.accentText : button.enabled ? Style.text : Style.muted
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }
    background: Rectangle {
        implicitWidth: Style.unit * 6
        implicitHeight: Style.unit * 1.8
        radius: 4
        color: button.primary ? (button.down ? Qt.darker(Style.accent, 1.2) : Style.accent)
                              : (button.down ? Style.border : Style.surface)
        border.color: button.activeFocus ? Style.text : button.primary ? Style.accent : Style.border
        border.width: button.activeFocus ? 2 : 1
        opacity: button.enabled ? 1 : 0.5
    }
}
