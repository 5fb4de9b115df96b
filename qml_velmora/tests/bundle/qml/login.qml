import QtQuick 2.15

// Shown while the grid has a web session.
Item {
    width: 300
    height: 200
    Component.onCompleted: {
        Vorq.title = "Velmora login"
        Vorq.show()
    }
}
