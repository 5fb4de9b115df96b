import QtQuick 2.15
import QtQuick.Window 2.15
import VelmoraUi 1.0
import "pages"

// The program's root window: it stays while pages come and go, and serves
// the messages sent to the root of the state tree.
Window {
    id: root
    title: "Velmora root"
    width: 320
    height: 80
    visible: true
    color: Style.background
    MessageOpener { id: messages; owner: root.contentItem }
    Component.onCompleted: messages.serve()
    BodyText {
        anchors.centerIn: parent
        width: implicitWidth
        color: Style.muted
        text: qsTr("Velmora is running.")
    }
    Shortcut {
        sequence: "F5"
        onActivated: vorqState.log("reload")
    }
}
