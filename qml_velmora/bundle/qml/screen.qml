import QtQuick 2.15
import "pages"

// The desk's screen in a client's session, with its toolbar.
Item {
    width: 480
    height: 320
    Rectangle { anchors.fill: parent; color: "black" }

    RemoteScreen {
        id: remote
        anchors.fill: parent
        focus: true
    }

    Component.onCompleted: Vorq.title = Qt.binding(function() { return remote.title })
}
