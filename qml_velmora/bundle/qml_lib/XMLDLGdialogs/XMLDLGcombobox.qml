import QtQuick 2.1
import QtQuick.Controls 1.1

ComboBox {
    property var values: []
    property int selected: 0
    model: values
    currentIndex: selected
    onCurrentIndexChanged: selected = currentIndex
}
