import QtQuick 2.15
import VelmoraUi 1.0
import "pages"

// The program's root page: its window stays while pages come and go, and
// serves the messages sent to the root of the state tree.
Item {
    width: 320
    height: 80
    Component.onCompleted: {
        Vorq.title = "Velmora root"
        // In the corner, out of the way of the first window (centred).
        var area = Vorq.availableScreenGeometry()
        Vorq.setWindowGeometryIncludingFrame(area.x, area.y, width, height)
        Vorq.show()
        messages.serve()
    }
    MessageOpener { id: messages }
    Rectangle { anchors.fill: parent; color: Style.background }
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
