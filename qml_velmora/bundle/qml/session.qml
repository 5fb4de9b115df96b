import QtQuick 2.1

// A session's page: it serves the handlers the session calls and shows the
// end-of-session dialog the session asks for.
Item {
    id: session

    Component.onCompleted: {
        vorqState.handle("message.async", function(arg) {
            vorqState.log("message " + (arg && arg.title ? arg.title + ": " : "") + (arg ? arg.text : ""))
            return null
        })
        vorqState.handle("chat.transcript", function(arg) { return "" })
        vorqState.handle("attached_switch", function(arg) { return null })
        vorqState.handle("finalize_eos", function(path) {
            var url = vorqState.pageUrl(path)
            var component = url ? Qt.createComponent(url) : null
            if (!component || component.status !== Component.Ready)
                throw new Error("cannot load " + path)
            var dialog = component.createObject(session)
            if (dialog.show) dialog.show()
            return null
        })
    }
}
