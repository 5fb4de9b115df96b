import QtQuick 2.15

// Serves "message.async" on a state node: each message opens a box of its
// own (qml/message.qml). A text that still carries the translation
// engine's markup is shown without it. What it said goes to the log.
QtObject {
    property Item owner

    function plain(text) {
        var t = text === undefined || text === null ? "" : "" + text
        if (!/<[A-Za-z_\/]/.test(t) && t.indexOf("[]") !== 0) return t
        t = t.replace(/^\[[^\]]*\]/, "").replace(/<br\s*\/?>/gi, "\n")
        return Vorq.stripTags(t).replace(/^\s+|\s+$/g, "")
    }

    function show(arg) {
        var title = plain(arg ? arg.title : "")
        var text = plain(arg ? arg.text : "")
        vorqState.log("message " + (title !== "" ? title + ": " : "") + text)
        var url = vorqState.pageUrl("qml/message.qml")
        var component = url ? Qt.createComponent(url) : null
        if (!component || component.status !== Component.Ready) {
            vorqState.log("cannot show message: " + (component ? component.errorString() : "no qml/message.qml"))
            return null
        }
        component.createObject(owner, {"messageTitle": title, "messageText": text})
        return null
    }

    function serve() { vorqState.handle("message.async", show) }
}
