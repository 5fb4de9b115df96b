import QtQuick 2.15
import QtQuick.Window 2.15
import "pages"

// The first page: a desk's home with its session code, or for a client
// (gui type "join_session", "--connect CODE", a link of the scheme) the
// join page. Closing it ends the program.
Window {
    id: page
    title: "Velmora"
    readonly property bool joining: vorqState.get("config.gui_type") === "join_session"
    width: Math.max(480, loader.item ? loader.item.implicitWidth : 0)
    height: Math.max(560, loader.item ? loader.item.implicitHeight : 0)
    onClosing: Qt.quit()
    onFrameSwapped: if (loader.item) loader.item.call.frameSwapped()

    Loader {
        id: loader
        anchors.fill: parent
        focus: true
        source: page.joining ? "pages/ClientJoin.qml" : "pages/DeskHome.qml"
    }
}
