// A generated dialog without a look: it keeps its results in the session's
// "eos" value, as the end of the session reads them.
import QtQuick 2.1

Item {
    property string results: "results"
    property string title
    property string srcTitle
    property real xml2qmlFaktor: 1

    function storeData(name, value, secret) {
        // Without the program's translator a title keeps its mode marker,
        // which translating would have taken off.
        var entry = {"k": name};
        entry[secret ? "secret" : "v"] = ("" + value).replace(/^\[output=html\]/, "");
        vorqState.set("eos.data." + name.replace(/\./g, "_"), entry);
    }
    function doneDialog(ok) {
        vorqState.set("eos.results", results);
        vorqState.set("eos.ok", ok ? "true" : "false");
    }
    function closeDialog() {
        vorqState.call("xmldialog_done", null);
    }
}
