import QtQuick 2.15
import QtQuick.Controls 2.15
import Velmora 1.0

// The first page: a desk gets a session code for its user, a client
// (gui type "join_session") joins with a code typed or given by
// "--connect CODE". The server is the stored grid, or the address given by
// "--proxy-address HOST:PORT". Closing the page ends the program.
Item {
    id: page
    width: 480
    height: 560
    Connections {
        target: Vorq
        function onClosing(close) { Qt.quit() }
        // The first frames drawn while the peer's video shows, told in the log.
        function onFrameSwapped() {
            if (page.remoteVideo === "" || remote.contentSize.width <= 0 || page.videoFrames >= 600) return
            page.videoFrames++
            vorqState.log("video frame " + page.videoFrames)
        }
    }

    readonly property bool joining: vorqState.get("config.gui_type") === "join_session"
    property string grid: ""
    property string slot: ""
    // The session's call and the frames of its video players.
    property string call: ""
    property string remoteVideo: ""
    property string localVideo: ""
    property bool videoReady: false
    property int videoFrames: 0

    VorqState { id: actions; rootPath: "new" }
    VorqState { id: tree }

    function shown(value) { return value === undefined || value === null ? "" : "" + value }

    function fail(what, e) {
        status.text = what + " failed: " + (e && e.source ? e.source : shown(e))
        vorqState.log(status.text)
    }

    // Each value of the session's status, as "ss.N_x status".
    function follow(path) {
        slot = path
        tree.notifyAdd(path + ".status", function(p, value) {
            status.text = path + " " + shown(value)
            vorqState.log(status.text)
        })
        tree.notifyAdd(path + ".talk.internal_status", function(p, value) {
            call = shown(value)
            vorqState.log("call " + call)
        })
        tree.notifyAdd(path + ".talk.video.socket_created", function(p, value) {
            videoReady = shown(value) === "1"
            if (videoReady) vorqState.log("video ready")
        })
        tree.notifyAdd(path + ".talk.video.image.remote.path", function(p, value) {
            remoteVideo = shown(value)
            videoFrames = 0
            vorqState.log("video remote " + remoteVideo)
        })
        tree.notifyAdd(path + ".talk.video.image.local.path", function(p, value) { localVideo = shown(value) })
        if (!joining)
            tree.notifyAdd(path + ".session_params.code", function(p, value) {
                if (shown(value) === "") return
                code.text = shown(value)
                vorqState.log("code " + code.text)
            })
    }

    function requestCode() {
        var auth = vorqState.get("config.auth")
        actions.callHandler("request_code", {"grid_conf": grid, "auth": auth ? auth : {}},
                            follow, function(e) { fail("request_code", e) })
    }

    function join(text) {
        if (text === "" || slot !== "") return
        actions.callHandler("connect", {"grid_conf": grid, "code": text},
                            follow, function(e) { fail("connect", e) })
    }

    // A video call: requested, or accepted when one comes in.
    function videoCall() {
        if (slot === "") return
        if (call === "incomingCall")
            tree.callHandler(slot + ".talk.handler", {"action": "accept_call", "type": "video"})
        else if (call === "")
            tree.callHandler(slot + ".talk.handler", {"action": "request_call", "audio": "1", "video": "1"})
    }

    function ready() {
        status.text = "server " + grid
        vorqState.log(status.text)
        if (joining) {
            var given = shown(vorqState.get("config.join_session.connect"))
            if (given !== "") join(given)
            else entry.forceActiveFocus()
        } else if (shown(vorqState.get("config.auth.username")) !== "") {
            requestCode()
        }
    }

    Component.onCompleted: {
        Vorq.title = "Velmora"
        var address = shown(vorqState.get("config.skip_start.proxy-address"))
        if (address !== "") {
            // What the server says about itself becomes the stored grid.
            actions.callHandler("server_address", {"connect": address}, function(r) {
                grid = shown(r.grid_conf)
                ready()
            }, function(e) { fail("server_address", e) })
            return
        }
        grid = Vorq.gridGet()
        var grids = vorqState.get("config.grids")
        if (grid === "" && grids)
            for (var k in grids) { grid = shown(grids[k].grid_conf); break }
        ready()
    }

    Column {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 40
        spacing: 12
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "VorqApp"
        }
        Text {
            id: code
            objectName: "code"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: !page.joining
            font.pixelSize: 28
        }
        TextField {
            id: entry
            objectName: "join_code"
            visible: page.joining
            width: 240
            placeholderText: "Session code"
            onAccepted: page.join(text.trim())
        }
        Text {
            id: status
            objectName: "status"
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }

    Button {
        objectName: "video_call"
        x: 140; y: 260; width: 200; height: 40
        visible: page.videoReady && (page.call === "" || page.call === "incomingCall")
        text: page.call === "incomingCall" ? "Accept video call" : "Video call"
        onClicked: page.videoCall()
    }

    // Under them the peer's camera at its own size, this side's preview
    // beside it.
    VorqVideoOutput {
        id: remote
        objectName: "remote_video"
        x: 0; y: 320; width: 320; height: 240
        fillMode: VorqVideoOutput.FillModeOneOnOne
        visible: page.remoteVideo !== ""
        path: page.remoteVideo
    }
    VorqVideoOutput {
        objectName: "local_video"
        x: 320; y: 320; width: 160; height: 120
        visible: page.localVideo !== ""
        path: page.localVideo
    }
}
