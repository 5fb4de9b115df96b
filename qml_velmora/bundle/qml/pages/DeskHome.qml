import QtQuick 2.15
import QtQuick.Controls 2.15
import Velmora 1.0
import VelmoraUi 1.0

// The desk's home: the session code to read out to the helper, its copy
// button, the server and the session's state in words, who has joined,
// whether this screen is being viewed or controlled (with Stop), and "End
// session". A grid that needs a login shows the login first. A session
// already running when the page opens (a desk resumed after a restart) is
// shown as it stands.
PageBase {
    id: home
    objectName: "desk_home"
    implicitWidth: Style.unit * 28

    // The session branch ("ss.N_d") once there is one.
    property string slot: ""
    property string code: ""
    property string status: ""
    property string error: ""
    property string server: ""
    property string peer: ""
    property bool needsLogin: false
    property string stream: ""
    property bool viewed: false
    property bool controlled: false
    property alias call: videoCall

    VorqState { id: actions; rootPath: "new" }
    VorqState { id: tree }
    GridChoice {
        id: gridChoice
        onReady: home.gridReady()
        onFailed: { home.status = "error"; home.error = reason }
    }
    Failure { id: failure }

    function shown(value) { return value === undefined || value === null ? "" : "" + value }

    // "123456789" as "123 456 789", easier to read aloud.
    function grouped(text) {
        var digits = text.replace(/\s+/g, "")
        var out = []
        for (var i = 0; i < digits.length; i += 3) out.push(digits.substr(i, 3))
        return out.join(" ")
    }

    function follow(path) {
        if (slot !== "") return
        slot = path
        vorqState.log("session " + path)
        tree.notifyAdd(path + ".status", function(p, value) {
            vorqState.log(path + " " + shown(value))
            // A failed session ends next; the failure stays in view.
            if (home.status === "error" && shown(value) === "disconnected") return
            home.status = shown(value)
        })
        tree.notifyAdd(path + ".connect.error", function(p, value) { home.error = shown(value) })
        tree.notifyAdd(path + ".session_params.code", function(p, value) {
            if (shown(value) === "") return
            home.code = shown(value)
            vorqState.log("code " + home.code)
        })
        tree.notifyAdd(path + ".session_params.remote_name", function(p, value) { home.peer = shown(value) })
        // The screen is shared while a stream runs; its node tells whether
        // the peer may control it.
        tree.notifyAdd(path + ".desktop.active_stream", function(p, value) {
            home.viewed = shown(value) === "1"
            vorqState.log(home.viewed ? "being viewed" : "not viewed")
        })
        tree.notifyAdd(path + ".desktop.last", function(p, value) {
            home.stream = shown(value)
            if (home.stream === "") return
            tree.notifyAdd(path + ".desktop." + home.stream + ".options.control_mouse", function(q, on) {
                home.controlled = shown(on) === "1"
                if (home.controlled) vorqState.log("being controlled")
            })
        })
        videoCall.follow(path)
    }

    function requestCode(auth) {
        home.error = ""
        home.status = "init"
        actions.callHandler("request_code", {"grid_conf": gridChoice.grid, "auth": auth ? auth : {}},
                            follow, function(e) {
                                home.status = "error"
                                home.error = e && e.source ? e.source : shown(e)
                                vorqState.log("request_code failed: " + home.error)
                            })
    }

    function gridReady() {
        server = gridChoice.address !== "" ? gridChoice.address : gridChoice.grid
        if (slot !== "") return
        var auth = vorqState.get("config.auth")
        if (auth && shown(auth.username) !== "") {
            requestCode(auth)
        } else {
            needsLogin = true
            login.start()
        }
    }

    function endSession() {
        if (slot === "") return
        // "force_stop" tells the server first, as "stop" does, and then
        // ends the channel without waiting for the server to close it.
        tree.callHandler(slot + ".force_stop", {}, function() { vorqState.log("session ended by the user") },
                         function(e) { vorqState.log("stop failed: " + shown(e)) })
    }

    function stopSharing() {
        if (slot === "" || stream === "") return
        tree.callHandler(slot + ".desktop." + stream + ".stop", {}, function() { vorqState.log("sharing stopped") },
                         function(e) { vorqState.log("stop sharing failed: " + shown(e)) })
    }

    // Sessions made before the page (a restored one) are found by number.
    function findRunning() {
        for (var n = 1; n <= 10; n++)
            for (var side of ["_d", "_c"]) {
                var path = "ss." + n + side
                if (shown(tree.state(path + ".status")) !== "") { follow(path); return true }
            }
        return false
    }

    Component.onCompleted: {
        if (!findRunning())
            for (var n = 1; n <= 4; n++)
                for (var side of ["_d", "_c"])
                    (function(path) {
                        tree.notifyAdd(path + ".type", function(p, value) {
                            if (shown(value) !== "" && home.slot === "" && !home.needsLogin) home.follow(path)
                        })
                    })("ss." + n + side)
        gridChoice.start(actions)
    }

    readonly property var failureShown: failure.describe(error)

    Heading { objectName: "heading"; text: qsTr("Get help from someone you trust") }

    DeskLogin {
        id: login
        objectName: "desk_login"
        width: parent.width
        visible: home.needsLogin
        server: home.server
        onSignIn: {
            home.needsLogin = false
            home.requestCode({"username": username, "password": password})
        }
    }

    BodyText {
        visible: !home.needsLogin
        color: Style.muted
        text: home.code === "" ? qsTr("Getting a session code…")
                               : qsTr("Read this code to the person who will help you:")
    }
    Row {
        visible: !home.needsLogin && home.code !== ""
        spacing: Style.gap
        Text {
            id: codeText
            objectName: "code"
            text: home.grouped(home.code)
            color: Style.accent
            font.pointSize: Style.points(Style.codeSize)
            font.bold: true
            font.letterSpacing: 2
            Accessible.name: qsTr("Session code %1").arg(home.code.split("").join(" "))
        }
        ActionButton {
            id: copy
            objectName: "copy_code"
            anchors.verticalCenter: codeText.verticalCenter
            text: copied ? qsTr("Copied") : qsTr("Copy")
            property bool copied: false
            focus: true
            onClicked: {
                Vorq.saveToClipboard(home.code)
                copied = true
                vorqState.log("code copied")
            }
        }
    }

    StatusLine {
        objectName: "server_status"
        visible: !home.needsLogin
        tone: home.status === "error" ? "bad" : home.status === "" || home.status === "init" ? "busy" : "good"
        text: home.status === "error" ? home.failureShown.text
            : home.status === "" || home.status === "init" ? qsTr("Connecting to the server %1…").arg(home.server)
            : home.status === "disconnected" || home.status === "canceled" ? qsTr("The session has ended.")
            : qsTr("Connected to the server %1.").arg(home.server)
        hint: home.status === "error" ? home.failureShown.hint : ""
    }
    StatusLine {
        objectName: "peer_status"
        visible: !home.needsLogin && home.status !== "error" && text !== ""
        tone: home.status === "continue" ? "good" : "busy"
        text: home.status === "continue"
              ? (home.peer !== "" ? qsTr("%1 has joined your session.").arg(home.peer)
                                  : qsTr("Your helper has joined the session."))
              : home.status === "waiting" || home.status === "connected"
                ? qsTr("Waiting for your helper to join with this code.") : ""
    }

    // For as long as the screen is shared: what the helper can do, and Stop.
    Rectangle {
        objectName: "sharing_indicator"
        visible: home.viewed
        width: parent.width
        height: sharing.implicitHeight + Style.gap * 2
        radius: 4
        color: "#fdecea"
        border.color: Style.live
        Row {
            id: sharing
            x: Style.gap; y: Style.gap
            width: parent.width - 2 * Style.gap
            spacing: Style.gap
            BodyText {
                objectName: "sharing_text"
                width: parent.width - stop.width - parent.spacing
                anchors.verticalCenter: parent.verticalCenter
                color: Style.live
                font.bold: true
                text: home.controlled ? qsTr("Your screen is being viewed and controlled.")
                                      : qsTr("Your screen is being viewed.")
            }
            ActionButton {
                id: stop
                objectName: "stop_sharing"
                text: qsTr("Stop sharing")
                onClicked: home.stopSharing()
            }
        }
    }

    ActionButton {
        objectName: "end_session"
        visible: home.slot !== "" && home.status !== "disconnected" && home.status !== "canceled"
                 && home.status !== "error"
        text: qsTr("End session")
        onClicked: home.endSession()
    }
    ActionButton {
        objectName: "try_again"
        visible: home.status === "error" && !home.needsLogin
        primary: true
        text: qsTr("Try again")
        onClicked: {
            home.slot = ""
            home.needsLogin = true
            login.start()
        }
    }

    VideoCall { id: videoCall; width: parent.width }
}
