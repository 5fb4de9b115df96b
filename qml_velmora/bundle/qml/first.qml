import QtQuick 2.15
import "pages"

// The first page: a desk's home with its session code, or for a client
// (gui type "join_session", "--connect CODE", a link of the scheme) the
// join page. Closing it ends the program.
Item {
    id: page
    readonly property bool joining: vorqState.get("config.gui_type") === "join_session"
    // The window grows with what the page holds (a larger font, a call).
    readonly property int wantedWidth: Math.max(480, loader.item ? loader.item.implicitWidth : 0)
    readonly property int wantedHeight: Math.max(560, loader.item ? loader.item.implicitHeight : 0)
    width: wantedWidth
    height: wantedHeight
    onWantedWidthChanged: if (Vorq.width < wantedWidth) Vorq.width = wantedWidth
    onWantedHeightChanged: if (Vorq.height < wantedHeight) Vorq.height = wantedHeight
    Component.onCompleted: Vorq.title = "Velmora"

    Connections {
        target: Vorq
        function onClosing(close) { Qt.quit() }
        function onFrameSwapped() { if (loader.item) loader.item.call.frameSwapped() }
    }

    Loader {
        id: loader
        anchors.fill: parent
        focus: true
        source: page.joining ? "pages/ClientJoin.qml" : "pages/DeskHome.qml"
    }
}
