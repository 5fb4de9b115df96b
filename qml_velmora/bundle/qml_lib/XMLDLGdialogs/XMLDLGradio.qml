import QtQuick 2.1
import QtQuick.Controls 1.1

RadioButton {
    property string title
    property string srcTitle
    property var group
    exclusiveGroup: group
    text: title.replace(/^\[output=html\]/, "").replace(/<[^>]*>/g, "")
}
