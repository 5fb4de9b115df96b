import QtQuick 2.15
import "pages"

// The desk user's answer to the peer's request to view this screen. Its
// node holds the request; the answer goes to the node's handler "reply".
// Closing the window denies.
Item {
    id: page
    width: Math.max(440, panel.implicitWidth)
    height: panel.implicitHeight
    property bool answered: false
    Component.onCompleted: Vorq.title = "Velmora consent"

    function reply(value) {
        if (answered) return
        answered = true
        vorqState.call("reply", value)
        Vorq.close()
    }
    Connections {
        target: Vorq
        function onClosing(close) { page.reply({"action": "cancel"}) }
        // Told once, so that whoever waits for the question knows it is on
        // screen.
        property bool drawn: false
        function onFrameSwapped() {
            if (drawn) return
            drawn = true
            vorqState.log("consent shown")
        }
    }

    ConsentPanel {
        id: panel
        anchors.fill: parent
        focus: true
        // The plug-in's request: {"text", "checkbox", "request_string"}.
        request: vorqState.get("request") || ({})
        onAnswered: page.reply(reply)
    }
}
