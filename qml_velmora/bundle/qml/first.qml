import QtQuick 2.15
import QtQuick.Window 2.15

// The first page: closing it ends the program.
Window {
    title: "Velmora"
    width: 480
    height: 320
    Text {
        anchors.centerIn: parent
        text: "VorqApp"
    }
    onClosing: Qt.quit()
}
