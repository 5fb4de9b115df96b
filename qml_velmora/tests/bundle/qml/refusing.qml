import QtQuick 2.15

// Refuses every close of its window and counts the refusals.
Item {
    width: 200
    height: 100
    property int refused: 0
    Connections {
        target: Vorq
        function onClosing(close) {
            close.accepted = false
            refused++
        }
    }
    Component.onCompleted: {
        Vorq.title = "Velmora refusing"
        Vorq.show()
    }
}
