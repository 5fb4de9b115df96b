import QtQuick 2.15
import Velmora 1.0

// Raises a box of its own and keeps the answer.
Item {
    width: 300
    height: 200
    property string answer: ""
    property string kind: Vorq.settingsType(SettingsOrigin.GridUser)
    Component.onCompleted: {
        Vorq.title = "Velmora boxes"
        Vorq.show()
        var box = Vorq.showMessageBox({title: "From page", buttons: "ok|cancel",
                                       actionsForButtons: {cancel: "stop"}});
        box.msgDone.connect(function(a) { answer = a.action; });
    }
}
