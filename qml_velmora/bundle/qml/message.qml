import QtQuick 2.15
import QtQuick.Window 2.15
import VelmoraUi 1.0

// A session's message ("message.async"): its title and text, and OK.
Window {
    id: box
    title: panel.title !== "" ? panel.title : "Velmora"
    width: panel.implicitWidth
    height: panel.implicitHeight
    visible: true
    property alias messageTitle: panel.title
    property alias messageText: panel.text
    MessagePanel {
        id: panel
        anchors.fill: parent
        focus: true
        onDone: box.close()
    }
}
