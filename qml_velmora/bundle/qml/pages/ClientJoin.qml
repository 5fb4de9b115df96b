import QtQuick 2.15
import QtQuick.Controls 2.15
import Velmora 1.0
import VelmoraUi 1.0

// The client's join page: the code field (digits, spaces allowed), Join,
// and the session's progress and every failure in words with what to do
// next. A code given on the command line or in a link is joined at once.
PageBase {
    id: join
    objectName: "client_join"
    implicitWidth: Style.unit * 28

    property string slot: ""
    property string status: ""
    property string error: ""
    property alias call: videoCall
    readonly property string digits: entry.text.replace(/\s+/g, "")
    readonly property bool valid: /^[0-9]{6,}$/.test(digits)
    readonly property bool busy: slot !== "" && status !== "error" && status !== "disconnected"
                                 && status !== "canceled"

    VorqState { id: actions; rootPath: "new" }
    VorqState { id: tree }
    GridChoice {
        id: gridChoice
        onReady: join.gridReady()
        onFailed: { join.status = "error"; join.error = reason }
    }
    Failure { id: failure }

    function shown(value) { return value === undefined || value === null ? "" : "" + value }

    function follow(path) {
        slot = path
        vorqState.log("session " + path)
        tree.notifyAdd(path + ".connect.error", function(p, value) { join.error = shown(value) })
        tree.notifyAdd(path + ".status", function(p, value) {
            vorqState.log(path + " " + shown(value))
            // A failed session ends next; the failure stays in view.
            if (join.status === "error" && shown(value) === "disconnected") return
            join.status = shown(value)
        })
        videoCall.follow(path)
    }

    function start(text) {
        var code = text.replace(/\s+/g, "")
        if (busy) return
        if (!/^[0-9]+$/.test(code)) {
            status = "error"
            error = ""
            return
        }
        slot = ""
        error = ""
        status = "init"
        vorqState.log("joining " + code)
        actions.callHandler("connect", {"grid_conf": gridChoice.grid, "code": code}, follow, function(e) {
            join.status = "error"
            join.error = e && e.source ? e.source : shown(e)
            vorqState.log("connect failed: " + join.error)
        })
    }

    function gridReady() {
        var given = shown(vorqState.get("config.join_session.connect"))
        if (given !== "") {
            entry.text = given
            start(given)
        } else {
            entry.forceActiveFocus()
        }
    }

    Component.onCompleted: gridChoice.start(actions)

    readonly property var failureShown: error === "" && !valid
        ? {"text": qsTr("A session code has only digits."),
           "hint": qsTr("Type the digits you were given; spaces between them are fine.")}
        : failure.describe(error)

    Heading { objectName: "heading"; text: qsTr("Join a session") }
    BodyText {
        color: Style.muted
        text: qsTr("Ask the person you help for their session code and type it here.")
    }
    Label {
        id: label
        text: qsTr("Session code")
        font.pointSize: Style.points(Style.bodySize)
    }
    Row {
        width: parent.width
        spacing: Style.gap
        TextField {
            id: entry
            objectName: "join_code"
            width: parent.width - joinButton.width - parent.spacing
            font.pointSize: Style.points(Style.headingSize)
            placeholderText: qsTr("123 456 789")
            inputMethodHints: Qt.ImhDigitsOnly
            validator: RegularExpressionValidator { regularExpression: /[0-9 ]{0,40}/ }
            enabled: !join.busy
            focus: true
            Accessible.name: label.text
            KeyNavigation.tab: joinButton
            onAccepted: join.start(text)
        }
        ActionButton {
            id: joinButton
            objectName: "join"
            primary: true
            anchors.verticalCenter: entry.verticalCenter
            enabled: join.valid && !join.busy
            text: qsTr("Join")
            KeyNavigation.tab: entry
            onClicked: join.start(entry.text)
        }
    }
    StatusLine {
        objectName: "join_status"
        tone: join.status === "error" ? "bad" : join.status === "continue" ? "good" : join.status === "" ? "" : "busy"
        text: join.status === "error" ? join.failureShown.text
            : join.status === "init" ? qsTr("Looking for the session…")
            : join.status === "waiting" ? qsTr("Waiting for the other side…")
            : join.status === "connected" ? qsTr("Connected; starting the session…")
            : join.status === "continue" ? qsTr("Connected. The other computer's screen opens in its own window.")
            : join.status === "disconnected" ? qsTr("The session has ended.")
            : join.status === "canceled" ? qsTr("The session was ended before it started.")
            : gridChoice.grid !== "" ? qsTr("Ready to join through the server %1.").arg(gridChoice.address !== "" ? gridChoice.address : gridChoice.grid)
            : ""
        hint: join.status === "error" ? join.failureShown.hint
            : join.status === "disconnected" || join.status === "canceled" ? qsTr("Type a new code to join again.") : ""
    }
    ActionButton {
        objectName: "leave"
        visible: join.busy
        text: qsTr("Leave session")
        onClicked: tree.callHandler(join.slot + ".force_stop", {}, function() { vorqState.log("session left by the user") })
    }

    VideoCall { id: videoCall; width: parent.width }
}
