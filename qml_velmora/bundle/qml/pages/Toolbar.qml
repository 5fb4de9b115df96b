import QtQuick 2.15
import QtQuick.Controls 2.15
import QtQuick.Layouts 1.15

// What a viewer does with the remote screen. The buttons take the keyboard
// only by Tab (F8 reaches them), so clicking one leaves the keys with the
// remote screen.
ToolBar {
    id: bar
    // The screen this toolbar works: RemoteScreen.
    property Item screen

    signal done()

    function start() { controlButton.forceActiveFocus(Qt.TabFocusReason) }
    Keys.onEscapePressed: done()

    // Where each control is, in the window: one log line a control.
    function layoutLog() {
        if (!screen || !screen.viewing) return
        var items = [controlButton, fitButton, oneButton, fullButton, monitorBox, qualityBox, clipboardButton,
                     whiteboardButton, cadButton, altTabButton, rebootButton, endButton]
        for (var i = 0; i < items.length; ++i) {
            var it = items[i]
            if (!it.visible) continue
            var p = it.mapToItem(null, it.width / 2, it.height / 2)
            vorqState.log("toolbar " + it.objectName + " at " + Math.round(p.x) + "," + Math.round(p.y))
        }
    }

    component Tool: ToolButton {
        focusPolicy: Qt.TabFocus
        ToolTip.visible: hovered && ToolTip.text !== ""
        ToolTip.delay: 600
        Keys.onReturnPressed: clicked()
        Keys.onEnterPressed: clicked()
    }

    Flow {
        id: row
        width: parent.width
        spacing: 2
        onPositioningComplete: bar.layoutLog()

        Tool {
            id: controlButton
            objectName: "control"
            checkable: screen.granted
            checked: screen.controlling
            enabled: screen.viewing
            text: qsTr("Control")
            ToolTip.text: !screen.granted ? qsTr("Ask the remote user to let you control their computer")
                        : screen.controlOn ? qsTr("Your mouse and keyboard work the remote computer")
                                           : qsTr("Your mouse and keyboard stay here: you only watch")
            onClicked: screen.controlClicked()
        }
        ToolSeparator {}
        Tool {
            id: fitButton
            objectName: "fit"
            checkable: true
            checked: screen.fitted
            enabled: screen.viewing
            text: qsTr("Fit")
            ToolTip.text: qsTr("Scale the remote screen to the window")
            onClicked: screen.fitted = true
        }
        Tool {
            id: oneButton
            objectName: "one_to_one"
            checkable: true
            checked: !screen.fitted
            enabled: screen.viewing
            text: qsTr("1:1")
            ToolTip.text: qsTr("Show the remote screen pixel for pixel and scroll it")
            onClicked: screen.fitted = false
        }
        Tool {
            id: fullButton
            objectName: "full_screen"
            checkable: true
            checked: screen.fullScreen
            text: qsTr("Full screen")
            onClicked: screen.toggleFullScreen()
        }
        ToolSeparator {}
        ComboBox {
            id: monitorBox
            objectName: "monitor"
            focusPolicy: Qt.TabFocus
            enabled: screen.viewing && screen.monitors.length > 1
            textRole: "text"
            model: screen.monitorChoices
            currentIndex: screen.monitorIndex
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Which of the remote screens to show")
            onActivated: screen.selectMonitor(index)
        }
        ComboBox {
            id: qualityBox
            objectName: "quality"
            focusPolicy: Qt.TabFocus
            enabled: screen.viewing
            textRole: "text"
            model: screen.qualityChoices
            currentIndex: screen.qualityIndex
            ToolTip.visible: hovered
            ToolTip.text: qsTr("Picture quality: more detail or more speed")
            onActivated: screen.selectQuality(index)
        }
        ToolSeparator {}
        Tool {
            id: clipboardButton
            objectName: "clipboard"
            checkable: true
            checked: screen.clipboardOn
            enabled: screen.viewing
            text: qsTr("Clipboard")
            ToolTip.text: screen.clipboardOn ? qsTr("Copied text is shared with the remote computer")
                                             : qsTr("Copied text is not shared with the remote computer")
            onClicked: screen.setClipboard(!screen.clipboardOn)
        }
        Tool {
            id: whiteboardButton
            objectName: "whiteboard"
            checkable: true
            checked: screen.whiteboardOn
            enabled: screen.viewing
            text: qsTr("Whiteboard")
            ToolTip.text: qsTr("Draw on the remote screen instead of moving its mouse")
            onClicked: screen.setWhiteboard(!screen.whiteboardOn)
        }
        ToolSeparator {}
        Tool {
            id: cadButton
            objectName: "ctrl_alt_del"
            enabled: screen.controlling
            text: qsTr("Ctrl+Alt+Del")
            ToolTip.text: qsTr("Send Ctrl+Alt+Del to the remote computer")
            onClicked: screen.sendCtrlAltDel()
        }
        Tool {
            id: altTabButton
            objectName: "alt_tab"
            enabled: screen.controlling
            text: qsTr("Alt+Tab")
            ToolTip.text: qsTr("Send Alt+Tab to the remote computer")
            onClicked: screen.sendAltTab()
        }
        Tool {
            id: rebootButton
            objectName: "restart_remote"
            visible: screen.canRestart
            enabled: screen.viewing
            text: qsTr("Restart remote computer")
            onClicked: screen.askRestart()
        }
        ToolSeparator {}
        Tool {
            id: endButton
            objectName: "end_session"
            text: qsTr("End session")
            onClicked: screen.endSession()
        }
    }
}
