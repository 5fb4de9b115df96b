// The smallest session page: it serves the handlers the session invokes and
// answers the end-of-session dialog with the values it was opened with.
import QtQuick 2.1

Item {
    id: page

    Component.onCompleted: {
        vorqState.handle("message.async", function(arg) {
            vorqState.log("message " + JSON.stringify(arg));
            return null;
        });
        vorqState.handle("chat.transcript", function(arg) {
            var text = vorqState.get("test.transcript");
            return text === undefined ? "" : text;
        });
        vorqState.handle("attached_switch", function(arg) { return null; });
        vorqState.handle("finalize_eos", function(path) {
            var url = vorqState.pageUrl(path);
            var component = url ? Qt.createComponent(url) : null;
            if (!component || component.status !== Component.Ready)
                throw new Error("cannot load " + path + (component ? ": " + component.errorString() : ""));
            var dialog = component.createObject(page);
            vorqState.log("dialog " + path);
            // Accepted once every control has stored its first value.
            Qt.callLater(function() {
                dialog.doneDialog(true);
                dialog.closeDialog();
            });
            return null;
        });
        vorqState.log("handlers ready");
    }
}
