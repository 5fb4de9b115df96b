import QtQuick 2.15
import QtQuick.Window 2.15

// Shown while the grid has a web session.
Window {
    title: "Velmora login"
    width: 300
    height: 200
    visible: true
}
