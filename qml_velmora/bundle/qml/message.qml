import QtQuick 2.15
import VelmoraUi 1.0

// A session's message ("message.async"): its title and text from its node,
// and OK.
Item {
    width: panel.implicitWidth
    height: panel.implicitHeight
    Component.onCompleted: Vorq.title = panel.title !== "" ? panel.title : "Velmora"
    MessagePanel {
        id: panel
        anchors.fill: parent
        focus: true
        title: vorqState.get("title") || ""
        text: vorqState.get("text") || ""
        onDone: Vorq.close()
    }
}
