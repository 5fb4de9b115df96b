// The window of a generated dialog. Its results go to its node's "eos"
// values; Return accepts and Escape closes, as its OK and Cancel buttons do.
import QtQuick 2.15
import QtQuick.Window 2.15

Window {
    id: dialog
    property string results: "results"
    property string srcTitle
    property real xml2qmlFaktor: 1.5
    property bool ended: false
    default property alias controls: area.data
    flags: Qt.Dialog
    width: 360
    height: 200
    // The system's colours, as the message boxes and pages have them.
    color: systemPalette.window

    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }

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
        dialog.close();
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
    onClosing: closeDialog()
}
