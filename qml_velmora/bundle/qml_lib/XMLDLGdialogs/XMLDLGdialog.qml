// The page of a generated dialog, shown in a dialog window of its own. Its
// results go to its node's "eos" values; Return accepts and Escape closes,
// as its OK and Cancel buttons do. Its title and place are its window's.
import QtQuick 2.15

Item {
    id: dialog
    property string title
    property string results: "results"
    property string srcTitle
    property real xml2qmlFaktor: 1.5
    property bool ended: false
    default property alias controls: area.data
    width: 360
    height: 200
    // The system's colours, as the message boxes and pages have them.
    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }
    onTitleChanged: Vorq.title = title
    Component.onCompleted: {
        Vorq.flags = Qt.Dialog
        Vorq.color = systemPalette.window
        Vorq.title = title
        if (x !== 0 || y !== 0) {
            Vorq.x = x
            Vorq.y = y
            x = 0
            y = 0
        }
    }

    // A secret value (a password field's) is kept under "secret", which
    // every view of the state and every log shows as "***".
    function storeData(name, value, secret) {
        var entry = {"k": name};
        entry[secret ? "secret" : "v"] = "" + value;
        vorqState.set("eos.data." + name.replace(/\./g, "_"), entry);
    }
    function doneDialog(ok) {
        vorqState.set("eos.results", results);
        vorqState.set("eos.ok", ok ? true : false);
    }
    function closeDialog() {
        if (ended) return;
        ended = true;
        vorqState.call("xmldialog_done", null);
        Vorq.close();
    }

    Item {
        id: area
        anchors.fill: parent
    }
    Shortcut {
        sequence: "Return"
        onActivated: { dialog.doneDialog(true); dialog.closeDialog(); }
    }
    Shortcut {
        sequence: "Escape"
        onActivated: dialog.closeDialog()
    }
    // Closed by the window system: not accepted.
    Connections {
        target: Vorq
        function onClosing(close) { dialog.closeDialog() }
    }
}
