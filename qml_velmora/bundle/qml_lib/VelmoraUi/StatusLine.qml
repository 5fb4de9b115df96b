import QtQuick 2.15
import QtQuick.Window 2.15

// A state in words, with a coloured mark for how it stands: "good",
// "busy", "bad" or "" (neutral). What it says is logged each time it
// changes, as "status: TEXT".
Row {
    id: line
    property string text: ""
    property string tone: ""
    property string hint: ""
    width: parent ? parent.width : implicitWidth
    spacing: Style.gap
    visible: text !== ""

    Rectangle {
        width: Style.unit * 0.7
        height: width
        radius: width / 2
        y: Style.unit * 0.25
        color: line.tone === "good" ? Style.good : line.tone === "bad" ? Style.bad
             : line.tone === "busy" ? Style.warning : Style.muted
    }
    Column {
        width: line.width - Style.unit * 0.7 - line.spacing
        spacing: Style.gap / 2
        Text {
            id: words
            objectName: "status"
            width: parent.width
            wrapMode: Text.Wrap
            color: line.tone === "bad" ? Style.bad : Style.text
            font.pointSize: Style.points(Style.bodySize)
            text: line.text
        }
        Text {
            objectName: "status_hint"
            width: parent.width
            wrapMode: Text.Wrap
            visible: text !== ""
            color: Style.muted
            font.pointSize: Style.points(Style.bodySize)
            text: line.hint
        }
    }
    onTextChanged: {
        if (text === "") return
        vorqState.log("status: " + text + (hint !== "" ? " / " + hint : ""))
        framesToDraw = 2
        if (Window.window) Window.window.update()
    }
    // "drawn: TEXT" once the window has shown the words: the second frame
    // after the change (the first may have been under way before it).
    property int framesToDraw: 0
    Connections {
        target: line.Window.window
        enabled: line.framesToDraw > 0
        function onFrameSwapped() {
            if (--line.framesToDraw === 0) vorqState.log("drawn: " + line.text)
            else line.Window.window.update()
        }
    }
}
