import QtQuick 2.15
import QtQuick.Window 2.15

// The program's root window: it stays while pages come and go.
Window {
    title: "Velmora root"
    width: 320
    height: 80
    visible: true
    Text {
        anchors.centerIn: parent
        text: "Vorq"
    }
    Shortcut {
        sequence: "F5"
        onActivated: vorqState.log("reload")
    }
}
