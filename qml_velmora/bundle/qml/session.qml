import QtQuick 2.15
import Velmora 1.0
import "pages"

// A session's page: it serves the handlers the session calls (messages,
// the chat transcript, attached sessions, the end-of-session dialog) and
// shows the end-of-session dialog the session asks for. A client's session
// opens the window of the desk's screen once the desktop plug-in is ready;
// a desk's asks its user before the screen is shared.
Item {
    id: session
    property bool screenOpened: false

    VorqState { id: tree }
    MessageOpener { id: messages; owner: session }

    Component.onCompleted: {
        messages.serve()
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
        // A desk's user decides on the peer's request to view this screen.
        if (vorqState.get("type") !== "client")
            vorqState.handle("desktop.streaming_request", function(request, answer) {
                var url = vorqState.pageUrl("qml/consent.qml")
                var component = url ? Qt.createComponent(url) : null
                if (!component || component.status !== Component.Ready) {
                    answer.set_exception("cannot load qml/consent.qml")
                    return
                }
                var dialog = component.createObject(session, {"request": request})
                if (!dialog) {
                    answer.set_exception("cannot show qml/consent.qml")
                    return
                }
                dialog.answer.connect(function(reply) {
                    vorqState.log("consent " + reply.action + (reply.control === "true" ? " with control" : ""))
                    answer.set(reply)
                })
                dialog.show()
                dialog.requestActivate()
                vorqState.log("consent asked: " + request.request_string)
            })
        if (vorqState.get("type") === "client")
            tree.notifyAdd("desktop.ready", function(p, value) {
                if (screenOpened || "" + value !== "1") return
                screenOpened = true
                Vorq.pageWindowOpen("qml/screen.qml", rootPath)
            })
    }
}
