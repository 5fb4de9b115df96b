import QtQuick 2.1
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
    property int consents: 0

    VorqState { id: tree }
    MessageOpener { id: messages }

    Component.onCompleted: {
        messages.serve()
        vorqState.handle("chat.transcript", function(arg) { return "" })
        vorqState.handle("attached_switch", function(arg) { return null })
        vorqState.handle("finalize_eos", function(path) {
            if (!Vorq.pageWindowOpen(path, rootPath))
                throw new Error("cannot load " + path)
            return null
        })
        // A desk's user decides on the peer's request to view this screen.
        if (vorqState.get("type") !== "client")
            vorqState.handle("desktop.streaming_request", function(request, answer) {
                // Each consent window answers through its node's "reply".
                var node = "consent_" + (++consents)
                vorqState.set(node + ".request", request)
                vorqState.handle(node + ".reply", function(reply) {
                    vorqState.log("consent " + reply.action + (reply.control === "true" ? " with control" : ""))
                    answer.set(reply)
                    return null
                })
                if (!Vorq.pageWindowOpen("qml/consent.qml", rootPath + "." + node)) {
                    answer.set_exception("cannot show qml/consent.qml")
                    return
                }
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
