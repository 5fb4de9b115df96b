import QtQuick 2.15
import QtQuick.Controls 2.15

// The desk user's answer to the peer's request to view this screen: the
// plug-in's text, its remote-control checkbox when control was asked for,
// and Allow or Deny. Its node holds the request; the answer goes to the
// node's handler "reply". Closing the window denies.
Item {
    id: page
    width: 440
    height: 170
    // The plug-in's request: {"text", "checkbox", "request_string"}.
    property var request: vorqState.get("request") || ({})
    property bool answered: false
    readonly property bool controlAsked: request.request_string === "show_desktop_control"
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
    }

    Column {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 12
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            text: page.request.text ? page.request.text : ""
        }
        CheckBox {
            id: control
            objectName: "control"
            visible: page.controlAsked
            checked: true
            text: page.request.checkbox ? page.request.checkbox : ""
        }
    }
    // At fixed places, where a test's click finds them.
    Button {
        objectName: "allow"
        x: 16; y: 114; width: 120; height: 40
        text: "Allow"
        // Quality is not asked here: the answer keeps what an unanswered
        // request gets, high colour.
        onClicked: page.reply({"action": "continue", "best_quality": "true",
                               "control": page.controlAsked && control.checked ? "true" : "false"})
    }
    Button {
        objectName: "deny"
        x: 148; y: 114; width: 120; height: 40
        text: "Deny"
        onClicked: page.reply({"action": "cancel"})
    }
}
