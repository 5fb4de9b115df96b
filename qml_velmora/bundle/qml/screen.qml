import QtQuick 2.15
import QtQuick.Controls 2.15
import Velmora 1.0

// The desk's screen in a client's session. "View screen" asks the desk to
// share it with control; once the view has its frame the window takes the
// remote desktop's size, shows it and hands keys, clicks and moves to it.
Item {
    id: page
    width: 480
    height: 320
    property string framePath: ""
    Rectangle { anchors.fill: parent; color: "black" }

    VorqState { id: tree }

    function shown(value) { return value === undefined || value === null ? "" : "" + value }

    // Each view the plug-in opens names its frame under "image".
    function follow(id) {
        tree.notifyAdd("desktop.view.id_" + id + ".image", function(p, image) {
            var path = image ? shown(image.path) : ""
            if (path === "" || path === framePath) return
            // The window takes the remote desktop's size inside the screen.
            if (!Vorq.fitWindowToRemoteDesktopSize(image.width, image.height)) {
                Vorq.width = image.width
                Vorq.height = image.height
            }
            framePath = path
            // The keyboard was with the button that asked to view, gone now.
            view.forceActiveFocus()
            vorqState.log("screen " + path + " " + image.width + "x" + image.height)
        })
    }

    Component.onCompleted: {
        Vorq.title = "Velmora screen"
        tree.notifyAdd("desktop.active_view", function(p, value) {
            var id = shown(value)
            if (id !== "" && id !== "0") follow(id)
        })
    }

    Button {
        objectName: "view_screen"
        anchors.centerIn: parent
        visible: page.framePath === ""
        text: "View screen"
        onClicked: tree.callHandler("desktop.request", {"control": "true"},
                                    function(r) { vorqState.log("view requested") },
                                    function(e) { vorqState.log("view request failed: " + shown(e)) })
    }

    VorqVideoOutput {
        id: view
        objectName: "screen"
        anchors.fill: parent
        visible: page.framePath !== ""
        path: page.framePath
        focus: true
        onCursorMouseChanged: view.updateCursor(area)
        MouseArea {
            id: area
            anchors.fill: parent
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            function send(type, mouse, button) {
                var p = view.mapPointToSource(Qt.point(mouse.x, mouse.y))
                view.qt_mouseEvent(type, p.x, p.y, button)
            }
            // The view's input takes a release as the buttons still held,
            // as the frame told it when it came.
            onPressed: send(VorqVideoOutput.Pressed, mouse, mouse.button)
            onReleased: send(VorqVideoOutput.Released, mouse, mouse.buttons)
            onPositionChanged: send(VorqVideoOutput.PositionChanged, mouse, 0)
            onWheel: {
                var p = view.mapPointToSource(Qt.point(wheel.x, wheel.y))
                view.qt_mouseEvent(VorqVideoOutput.Wheel, p.x, p.y, wheel.angleDelta.y)
            }
        }
    }
}
