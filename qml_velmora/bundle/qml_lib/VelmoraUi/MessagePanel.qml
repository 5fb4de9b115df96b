import QtQuick 2.15

// A message as the pages show it: a title, the text, and one OK that has
// the keyboard. "done" is signalled once, when OK is pressed.
PageBase {
    id: panel
    objectName: "message"
    property string title: ""
    property string text: ""
    signal done()
    implicitWidth: Style.unit * 26

    Heading { objectName: "message_title"; text: panel.title; visible: text !== "" }
    BodyText { objectName: "message_text"; text: panel.text; textFormat: Text.PlainText }
    ActionButton {
        id: ok
        objectName: "message_ok"
        primary: true
        focus: true
        text: qsTr("OK")
        onClicked: panel.done()
    }
}
