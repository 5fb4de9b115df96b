import QtQuick 2.15
import QtQuick.Controls 2.15
import VelmoraUi 1.0

// Who asks, for what (to view, or to view and control), with Allow and
// Deny; Allow has the keyboard, Escape denies.
PageBase {
    id: consent
    objectName: "consent"
    implicitWidth: Style.unit * 26
    property var request: ({})
    property string peer: ""
    readonly property bool controlAsked: request.request_string === "show_desktop_control"
    signal answered(var reply)

    function allow() {
        // Quality is not asked here: the answer keeps what an unanswered
        // request gets, high colour.
        answered({"action": "continue", "best_quality": "true",
                  "control": controlAsked && control.checked ? "true" : "false"})
    }
    function deny() { answered({"action": "cancel"}) }
    Keys.onEscapePressed: deny()

    Heading {
        objectName: "consent_heading"
        text: consent.controlAsked ? qsTr("Allow your helper to see and control your screen?")
                                   : qsTr("Allow your helper to see your screen?")
    }
    BodyText {
        objectName: "consent_text"
        text: consent.peer !== ""
              ? (consent.controlAsked ? qsTr("%1 asks to view your screen and use your mouse and keyboard.").arg(consent.peer)
                                      : qsTr("%1 asks to view your screen.").arg(consent.peer))
              : (consent.controlAsked ? qsTr("The person connected to you asks to view your screen and use your mouse and keyboard.")
                                      : qsTr("The person connected to you asks to view your screen."))
    }
    BodyText {
        color: Style.muted
        text: qsTr("You can stop sharing at any time from the Velmora window.")
    }
    CheckBox {
        id: control
        objectName: "control"
        visible: consent.controlAsked
        checked: true
        font.pointSize: Style.points(Style.bodySize)
        text: qsTr("Allow remote control")
        KeyNavigation.tab: allowButton
    }
    Row {
        spacing: Style.gap
        ActionButton {
            id: allowButton
            objectName: "allow"
            primary: true
            focus: true
            text: qsTr("Allow")
            KeyNavigation.tab: denyButton
            onClicked: consent.allow()
        }
        ActionButton {
            id: denyButton
            objectName: "deny"
            text: qsTr("Deny")
            KeyNavigation.tab: control.visible ? control : allowButton
            onClicked: consent.deny()
        }
    }
}
