import QtQuick 2.15
import QtQuick.Window 2.15
import Velmora 1.0

// Raises a box of its own and keeps the answer.
Window {
    title: "Velmora boxes"
    width: 300
    height: 200
    visible: true
    property string answer: ""
    property string kind: Vorq.settingsType(SettingsOrigin.GridUser)
    Component.onCompleted: {
        var box = Vorq.showMessageBox({title: "From page", buttons: "ok|cancel",
                                       actionsForButtons: {cancel: "stop"}});
        box.msgDone.connect(function(a) { answer = a.action; });
    }
}
