import QtQuick 2.15

// What went wrong with a session, in words, and what to do next: the
// session's own error text sorted into the failures a person can act on.
QtObject {
    // The server's words without its markup.
    function plain(error) {
        return ("" + error).replace(/<br\s*\/?>/gi, " ").replace(/<[^>]*>/g, "").replace(/\s+/g, " ").trim()
    }

    function describe(error) {
        var t = plain(error).toLowerCase()
        if (/code|not found|does not exist|unknown session|no such session|invalid session/.test(t))
            return {"kind": "unknown_code",
                    "text": qsTr("There is no session with this code."),
                    "hint": qsTr("Check the code with the person who gave it to you and type it again. A code ends when its session ends.")}
        if (/certificate|fingerprint|pinned|trust/.test(t))
            return {"kind": "certificate",
                    "text": qsTr("The server's certificate has changed since the last connection."),
                    "hint": qsTr("This can mean someone is intercepting the connection. Do not go on; ask your administrator whether the server was changed.")}
        if (/refused|denied|not allowed|rejected|forbidden|login|password|auth/.test(t))
            return {"kind": "refused",
                    "text": qsTr("The server refused the connection."),
                    "hint": qsTr("Check your user name and password, or ask the person who runs the server whether you may connect.")}
        if (/connect|unreachable|timed out|timeout|network|resolve|host|socket|down/.test(t))
            return {"kind": "unreachable",
                    "text": qsTr("The server cannot be reached."),
                    "hint": qsTr("Check that this computer is online, then try again. If it keeps failing, the server may be down.")}
        return {"kind": "other",
                "text": qsTr("The session could not be started."),
                "hint": qsTr("Try again. If it keeps failing, tell your helper what the message says: %1").arg(plain(error))}
    }
}
