import QtQuick 2.15

// The program's root page: its window stays while pages come and go.
Item {
    width: 320
    height: 80
    Component.onCompleted: {
        Vorq.title = "Velmora root"
        // In the corner, out of the way of the first window (centred).
        var area = Vorq.availableScreenGeometry()
        Vorq.setWindowGeometryIncludingFrame(area.x, area.y, width, height)
        Vorq.show()
    }
    Text {
        anchors.centerIn: parent
        text: "Vorq"
    }
    Shortcut {
        sequence: "F5"
        onActivated: vorqState.log("reload")
    }
}
