import QtQuick 2.15

// Fonts set by point size and by pixel size, and what the page reads back.
Item {
    width: 200
    height: 100
    Component.onCompleted: {
        Vorq.title = "Velmora fonts"
        Vorq.show()
    }
    function pointSize() { return byPoints.font.pointSize }
    function pixelSize() { return byPixels.font.pixelSize }
    Text { id: byPoints; objectName: "byPoints"; text: "Hi"; font.pointSize: 10 }
    Text { id: byPixels; objectName: "byPixels"; text: "Hi"; y: 40; font.pixelSize: 20 }
}
