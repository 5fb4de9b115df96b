import QtQuick 2.15
import Velmora 1.0

// The grid's session list as a list page shows it.
Item {
    width: 300
    height: 200
    Component.onCompleted: Vorq.title = "Velmora sessions"
    property alias rows: list.count
    function shown() {
        var out = []
        for (var i = 0; i < list.count; ++i) out.push(list.itemAt(i).text)
        return out.join(",")
    }
    Column {
        Repeater {
            id: list
            model: VorqStateModel {
                query: "grids.local.sessions"
                VorqStateRole { name: "dbid"; query: "databaseId"; isKey: true }
                VorqStateRole { name: "status"; query: "status" }
                VorqStateRole { name: "name"; query: "name" }
            }
            delegate: Text { text: dbid + ":" + status + ":" + name }
        }
    }
    // What a page hands the window's services.
    function notify(text) { Vorq.postNotification({"text": text}) }
}
