import QtQuick 2.15

Text {
    width: parent ? parent.width : implicitWidth
    wrapMode: Text.Wrap
    color: Style.text
    font.pointSize: Style.points(Style.bodySize)
}
