// Every control of a generated dialog, without a look.
import QtQuick 2.1

Item {
    property string title
    property string srcTitle
    property string align
    property bool checked
    property bool password
    property var group
    property var values: []
    property int selected
    signal clicked()
}
