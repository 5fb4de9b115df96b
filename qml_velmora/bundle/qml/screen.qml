import QtQuick 2.15
import QtQuick.Window 2.15
import "pages"

// The desk's screen in a client's session, with its toolbar.
Window {
    id: page
    title: remote.title
    width: 480
    height: 320
    visible: true
    color: "black"

    RemoteScreen {
        id: remote
        anchors.fill: parent
        focus: true
    }
}
