import QtQuick 2.15

// Serves "message.async" on the page's state node: each message opens a
// window of its own (qml/message.qml) on a node that holds its title and
// text. A text that still carries markup is shown without it. What it said
// goes to the log.
QtObject {
    property int count: 0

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
        var node = "message_" + (++count)
        vorqState.set(node + ".title", title)
        vorqState.set(node + ".text", text)
        if (!Vorq.pageWindowOpen("qml/message.qml", rootPath === "" ? node : rootPath + "." + node))
            vorqState.log("cannot show message")
        return null
    }

    function serve() { vorqState.handle("message.async", show) }
}
