import QtQuick 2.1
import QtQuick.Controls 1.1

TextField {
    property string title
    property string srcTitle
    // A password field shows dots, never its text.
    property bool password: false
    text: title
    echoMode: password ? TextInput.Password : TextInput.Normal
    onTextChanged: title = text
}
