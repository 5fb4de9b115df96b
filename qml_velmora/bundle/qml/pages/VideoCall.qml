import QtQuick 2.15
import QtQuick.Controls 2.15
import Velmora 1.0
import VelmoraUi 1.0

// A video call of the session: its button to place or take one and, once
// running, the peer's camera at its own size with this side's preview
// beside it. The frames drawn while the peer's video shows are told in the
// log.
Item {
    id: call
    property string slot: ""
    property string state: ""
    property string remoteVideo: ""
    property string localVideo: ""
    property bool videoReady: false
    property int videoFrames: 0
    implicitWidth: 480
    implicitHeight: remote.visible || local.visible ? 300 : button.visible ? 60 : 0

    VorqState { id: tree }
    function shown(value) { return value === undefined || value === null ? "" : "" + value }

    function follow(path) {
        slot = path
        tree.notifyAdd(path + ".talk.internal_status", function(p, value) {
            state = shown(value)
            vorqState.log("call " + state)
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
    }

    function start() {
        if (slot === "") return
        if (state === "incomingCall")
            tree.callHandler(slot + ".talk.handler", {"action": "accept_call", "type": "video"})
        else if (state === "")
            tree.callHandler(slot + ".talk.handler", {"action": "request_call", "audio": "1", "video": "1"})
    }

    function frameSwapped() {
        if (remoteVideo === "" || remote.contentSize.width <= 0 || videoFrames >= 600) return
        videoFrames++
        vorqState.log("video frame " + videoFrames)
    }

    ActionButton {
        id: button
        objectName: "video_call"
        anchors.horizontalCenter: parent.horizontalCenter
        visible: call.videoReady && (call.state === "" || call.state === "incomingCall")
        text: call.state === "incomingCall" ? qsTr("Accept video call") : qsTr("Video call")
        onClicked: call.start()
    }
    VorqVideoOutput {
        id: remote
        objectName: "remote_video"
        x: 0; y: 60; width: 320; height: 240
        fillMode: VorqVideoOutput.FillModeOneOnOne
        visible: call.remoteVideo !== ""
        path: call.remoteVideo
    }
    VorqVideoOutput {
        id: local
        objectName: "local_video"
        x: 320; y: 60; width: 160; height: 120
        visible: call.localVideo !== ""
        path: call.localVideo
    }
}
