import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import Velmora 1.0

// The desk's screen in a client's session, below a toolbar. "View screen"
// asks the desk to share it with control; once the view has its frame the
// window takes the remote desktop's size (at its remembered place) and the
// screen takes keys, clicks and moves to the desk while control is on.
FocusScope {
    id: remote
    objectName: "remote_screen"
    readonly property string title: qsTr("Velmora screen")

    property string framePath: ""
    // The view's node: "desktop.view.id_N".
    property string viewPath: ""
    readonly property bool viewing: framePath !== ""
    property int remoteWidth: 0
    property int remoteHeight: 0

    // Control as the desk granted it, and the viewer's own switch.
    property bool granted: false
    property bool controlOn: true
    readonly property bool controlling: viewing && granted && controlOn
    property bool fitted: true
    readonly property bool fullScreen: Window.window !== null && Window.window.visibility === Window.FullScreen
    property bool clipboardOn: true
    property bool whiteboardOn: false
    // A desk that says it restarts (or restarts and resumes) takes a restart
    // request, which its user allows first.
    property bool canReboot: false
    property bool canResume: false
    readonly property bool canRestart: canReboot || canResume
    property var monitors: []
    property int monitorIndex: 0
    property var qualities: []
    property string quality: ""

    readonly property var monitorChoices: {
        var list = [{"text": qsTr("All screens"), "id": -1}]
        for (var i = 0; i < monitors.length; ++i)
            list.push({"text": qsTr("Screen %1 (%2×%3)").arg(i + 1).arg(shown(monitors[i].width))
                                                          .arg(shown(monitors[i].height)),
                       "id": Number(monitors[i].id)})
        return list
    }
    readonly property var qualityChoices: {
        var list = []
        for (var i = 0; i < qualities.length; ++i)
            list.push({"text": qsTranslate("desktop", shown(qualities[i].text)), "id": shown(qualities[i].id)})
        return list
    }
    readonly property int qualityIndex: {
        // The view names the preset it uses, "best_quality_ZRLE" for best
        // quality towards an older desk.
        for (var i = 0; i < qualityChoices.length; ++i)
            if (quality === qualityChoices[i].id || quality.indexOf(qualityChoices[i].id + "_") === 0) return i
        return -1
    }

    VorqState { id: tree }

    function shown(value) { return value === undefined || value === null ? "" : "" + value }
    function isOn(value) { return value === true || shown(value) === "1" || shown(value) === "true" }
    function action(what) { vorqState.log("screen action " + what) }

    // --- the toolbar's operations --------------------------------------------

    function controlClicked() {
        if (!granted) {
            action("request control")
            tree.callHandler(viewPath + ".request_control", "")
            return
        }
        controlOn = !controlOn
        action("control " + (controlOn ? "on" : "off"))
    }
    function toggleFullScreen() {
        action("full screen " + (fullScreen ? "off" : "on"))
        Vorq.toggleFullScreenMode()
    }
    function selectMonitor(index) {
        var choice = monitorChoices[index]
        if (!choice) return
        monitorIndex = index
        action("monitor " + choice.id)
        tree.callHandler(viewPath + ".monitor", choice.id)
    }
    function selectQuality(index) {
        var choice = qualityChoices[index]
        if (!choice) return
        action("quality " + choice.id)
        tree.callHandler(viewPath + ".quality", choice.id)
    }
    function setClipboard(on) {
        action("clipboard " + (on ? "on" : "off"))
        tree.callHandler(viewPath + ".clipboard", on ? "true" : "false")
    }
    function setWhiteboard(on) {
        whiteboardOn = on
        action("whiteboard " + (on ? "on" : "off"))
        view.qt_mouseEvent(on ? VorqVideoOutput.IoctlWhiteBoardDrawFreeHand : VorqVideoOutput.IoctlWhiteBoardClearFlags,
                           0, 0, 0)
    }
    function sendCtrlAltDel() {
        if (!controlling) return
        action("ctrl+alt+del")
        view.keyEventIoctl(VorqVideoOutput.IoctlKeySeqCAD)
        view.forceActiveFocus()
    }
    function sendAltTab() {
        if (!controlling) return
        action("alt+tab")
        // Alt_L, Tab down and up, Alt_L up.
        view.keyEventSeq([{"key": 0xFFE9, "down": 1}, {"key": 0xFF09, "down": 1}, {"key": 0xFF09, "down": 0},
                          {"key": 0xFFE9, "down": 0}])
        view.forceActiveFocus()
    }
    function askRestart() { restartDialog.open() }
    function reboot() {
        tree.callHandler("desktop.req_reboot", {"type": "normal", "force": "false"})
    }
    // A client leaves by closing its channel: the session is the desk's to
    // close.
    function endSession() {
        action("end session")
        tree.callHandler("force_stop")
    }

    onControllingChanged: {
        if (controlling) view.forceActiveFocus()
        else if (view.activeFocus) idle.forceActiveFocus()
    }

    // --- the window --------------------------------------------------------------

    // The window's place, kept between sessions in the user's storage of
    // the grid.
    readonly property string placeKey: "remote_screen_place"
    function restorePlace() {
        var w = Window.window
        var place = shown(Vorq.storageGet(placeKey)).split(",")
        if (!w || place.length !== 2 || isNaN(parseInt(place[0])) || isNaN(parseInt(place[1]))) return
        w.x = parseInt(place[0])
        w.y = parseInt(place[1])
    }
    function keepPlace() {
        var w = Window.window
        if (!w || !viewing || fullScreen || w.visibility === Window.Maximized) return
        Vorq.storageSet(placeKey, w.x + "," + w.y)
    }
    Connections {
        target: Window.window
        function onXChanged() { placeTimer.restart() }
        function onYChanged() { placeTimer.restart() }
    }
    // A move is many steps; the place is written once it rests.
    Timer { id: placeTimer; interval: 500; onTriggered: remote.keepPlace() }

    function fitWindow() {
        // The whole remote desktop at one to one below the toolbar, as far as
        // the screen allows.
        if (remoteWidth > 0 && remoteHeight > 0 && !fullScreen)
            Vorq.fitWindowToRemoteDesktopSize(remoteWidth, remoteHeight + toolbar.height + 1)
    }

    // Each view the plug-in opens names its frame under "image".
    function follow(id) {
        var node = "desktop.view.id_" + id
        if (node === viewPath) return
        viewPath = node
        tree.notifyAdd(node + ".image", function(p, image) {
            if (viewPath !== node) return
            var path = image ? shown(image.path) : ""
            if (path === "" || path === framePath) return
            var first = framePath === ""
            remoteWidth = image.width
            remoteHeight = image.height
            framePath = path
            if (first) restorePlace()
            fitWindow()
            // The keyboard was with the button that asked to view, gone now.
            if (controlling) view.forceActiveFocus()
            vorqState.log("screen " + path + " " + image.width + "x" + image.height)
        })
        tree.notifyAdd(node + ".control", function(p, value) { if (viewPath === node) granted = isOn(value) })
        tree.notifyAdd(node + ".clipboard", function(p, value) {
            if (viewPath !== node || clipboardOn === isOn(value)) return
            clipboardOn = isOn(value)
            vorqState.log("screen clipboard " + (clipboardOn ? "on" : "off"))
        })
        tree.notifyAdd(node + ".quality", function(p, value) { if (viewPath === node) quality = shown(value) })
    }

    Component.onCompleted: {
        tree.notifyAdd("desktop.active_view", function(p, value) {
            var id = shown(value)
            if (id !== "" && id !== "0") follow(id)
        })
        tree.notifyAdd("desktop.monitors", function(p, value) { monitors = value && value.length ? value : [] })
        tree.notifyAdd("desktop.local.view_quality", function(p, value) {
            qualities = value && value.length ? value : []
        })
        tree.notifyAdd("desktop.remote.can_handle_reboot_norm", function(p, value) { canReboot = isOn(value) })
        tree.notifyAdd("desktop.remote.can_handle_restart", function(p, value) { canResume = isOn(value) })
    }

    Shortcut {
        sequence: "F8"
        context: Qt.WindowShortcut
        onActivated: toolbar.start()
    }

    Toolbar {
        id: toolbar
        objectName: "toolbar"
        screen: remote
        anchors { left: parent.left; right: parent.right; top: parent.top }
        onDone: remote.controlling ? view.forceActiveFocus() : idle.forceActiveFocus()
        onHeightChanged: remote.fitWindow()
    }

    // Holds the keyboard while it does not go to the desk.
    Item { id: idle; focus: true }

    VorqVideoOutput {
        id: view
        objectName: "screen"
        // One pixel below the toolbar: its style draws its bottom line on
        // the row under it, which would hide the remote screen's first row.
        anchors { left: parent.left; right: parent.right; top: toolbar.bottom; topMargin: 1; bottom: parent.bottom }
        visible: remote.viewing
        path: remote.framePath
        fillMode: remote.fitted ? VorqVideoOutput.FillModeFit : VorqVideoOutput.FillModeOneOnOne
        scrollSizes: Qt.size(hbar.implicitHeight, vbar.implicitWidth)
        onCursorMouseChanged: view.updateCursor(area)
        onViewPortRectChanged: remote.logArea()
        onContentScrollChanged: remote.logArea()
        onYChanged: remote.logArea()
        onHeightChanged: remote.logArea()
        onWidthChanged: remote.logArea()
        // A new layout may leave the scroll beyond the end.
        onClientSizeChanged: {
            hbar.keepIn()
            vbar.keepIn()
            remote.logArea()
        }
        onScrollChanged: {
            hbar.keepIn()
            vbar.keepIn()
        }

        MouseArea {
            id: area
            anchors.fill: parent
            anchors.rightMargin: view.scrollVertical ? vbar.width : 0
            anchors.bottomMargin: view.scrollHorizontal ? hbar.height : 0
            acceptedButtons: Qt.AllButtons
            hoverEnabled: true
            // Without control only the whiteboard's strokes go to the desk.
            readonly property bool sending: remote.controlling || remote.whiteboardOn
            function send(type, mouse, button) {
                if (!sending) return
                var p = view.mapPointToSource(Qt.point(mouse.x, mouse.y))
                view.qt_mouseEvent(type, p.x, p.y, button)
            }
            // The view's input takes a release as the buttons still held,
            // as the frame told it when it came.
            onPressed: send(VorqVideoOutput.Pressed, mouse, mouse.button)
            onReleased: send(VorqVideoOutput.Released, mouse, mouse.buttons)
            onPositionChanged: send(VorqVideoOutput.PositionChanged, mouse, 0)
            onWheel: {
                if (!sending) return
                var p = view.mapPointToSource(Qt.point(wheel.x, wheel.y))
                view.qt_mouseEvent(VorqVideoOutput.Wheel, p.x, p.y, wheel.angleDelta.y)
            }
        }

        // Scroll bars where the picture is larger than the window: their
        // position is the view's content scroll.
        ScrollBar {
            id: hbar
            objectName: "scroll_horizontal"
            orientation: Qt.Horizontal
            policy: ScrollBar.AlwaysOn
            visible: view.scrollHorizontal
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            anchors.rightMargin: view.scrollVertical ? vbar.width : 0
            readonly property real total: Math.max(1, view.viewPortRect.width)
            size: Math.min(1, view.clientSize.width / total)
            position: view.contentScroll.x / total
            function keepIn() {
                var max = Math.max(0, view.viewPortRect.width - view.clientSize.width)
                var x = view.scrollHorizontal ? Math.min(Math.max(0, view.contentScroll.x), max) : 0
                if (x !== view.contentScroll.x) view.contentScroll = Qt.point(x, view.contentScroll.y)
            }
            onPositionChanged: if (pressed || active)
                view.contentScroll = Qt.point(Math.round(position * total), view.contentScroll.y)
        }
        ScrollBar {
            id: vbar
            objectName: "scroll_vertical"
            orientation: Qt.Vertical
            policy: ScrollBar.AlwaysOn
            visible: view.scrollVertical
            anchors { top: parent.top; right: parent.right; bottom: parent.bottom }
            anchors.bottomMargin: view.scrollHorizontal ? hbar.height : 0
            readonly property real total: Math.max(1, view.viewPortRect.height)
            size: Math.min(1, view.clientSize.height / total)
            position: view.contentScroll.y / total
            function keepIn() {
                var max = Math.max(0, view.viewPortRect.height - view.clientSize.height)
                var y = view.scrollVertical ? Math.min(Math.max(0, view.contentScroll.y), max) : 0
                if (y !== view.contentScroll.y) view.contentScroll = Qt.point(view.contentScroll.x, y)
            }
            onPositionChanged: if (pressed || active)
                view.contentScroll = Qt.point(view.contentScroll.x, Math.round(position * total))
        }
    }

    // Where the picture lies in the window and what it shows, at each
    // change; the toolbar's controls with it.
    function logArea() {
        if (!viewing || view.clientSize.width <= 0) return
        var r = view.viewPortRect
        var p = view.mapToItem(null, r.x, r.y)
        var w = Math.min(r.width, view.clientSize.width), h = Math.min(r.height, view.clientSize.height)
        var line = "screen area " + Math.round(p.x) + "," + Math.round(p.y) + " " + w + "x" + h + " mode " +
                   (fitted ? "fit" : "1:1") + " scroll " + view.contentScroll.x + "," + view.contentScroll.y +
                   " window " + remote.width + "x" + remote.height
        if (line === lastArea) return
        lastArea = line
        vorqState.log(line)
        toolbar.layoutLog()
    }
    property string lastArea: ""
    onFittedChanged: logArea()

    Button {
        objectName: "view_screen"
        anchors.centerIn: parent
        visible: !remote.viewing
        text: qsTr("View screen")
        onClicked: tree.callHandler("desktop.request", {"control": "true"},
                                    function(r) { vorqState.log("view requested") },
                                    function(e) { vorqState.log("view request failed: " + shown(e)) })
        Component.onCompleted: forceActiveFocus()
    }

    Dialog {
        id: restartDialog
        objectName: "restart_dialog"
        anchors.centerIn: parent
        modal: true
        title: qsTr("Restart the remote computer?")
        standardButtons: Dialog.Ok | Dialog.Cancel
        Label {
            text: qsTr("The remote user is asked first.")
            wrapMode: Text.Wrap
            width: Math.min(implicitWidth, remote.width * 0.8)
        }
        onOpened: {
            var ok = standardButton(Dialog.Ok)
            var p = ok.mapToItem(null, ok.width / 2, ok.height / 2)
            vorqState.log("restart dialog ok at " + Math.round(p.x) + "," + Math.round(p.y))
        }
        onAccepted: {
            remote.action("restart remote")
            remote.reboot()
        }
    }
}
