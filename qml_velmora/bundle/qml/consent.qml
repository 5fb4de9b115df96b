import QtQuick 2.15
import QtQuick.Window 2.15
import "pages"

// The desk user's answer to the peer's request to view this screen.
// Closing the window denies.
Window {
    id: page
    title: "Velmora consent"
    width: Math.max(440, panel.implicitWidth)
    height: panel.implicitHeight
    visible: true
    // The plug-in's request: {"text", "checkbox", "request_string"}.
    property alias request: panel.request
    property bool answered: false
    signal answer(var reply)

    function reply(value) {
        if (answered) return
        answered = true
        answer(value)
        close()
    }
    onClosing: reply({"action": "cancel"})
    // Told once, so that whoever waits for the question knows it is on screen.
    property bool drawn: false
    onFrameSwapped: if (!drawn) { drawn = true; vorqState.log("consent shown") }

    ConsentPanel {
        id: panel
        anchors.fill: parent
        focus: true
        onAnswered: page.reply(reply)
    }
}
