import QtQuick 2.15

// The root handler page: the program's notifications arrive here.
Item {
    Component.onCompleted: Vorq.title = "Velmora notifications"
    property var received: []
    function postNotification(note) {
        received = received.concat([note])
    }
}
