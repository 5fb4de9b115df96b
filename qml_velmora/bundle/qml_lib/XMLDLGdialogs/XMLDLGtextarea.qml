import QtQuick 2.1
import QtQuick.Controls 1.1

TextArea {
    property string title
    property string srcTitle
    text: title
    onTextChanged: title = text
}
