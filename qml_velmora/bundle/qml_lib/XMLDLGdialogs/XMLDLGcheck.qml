import QtQuick 2.1
import QtQuick.Controls 1.1

CheckBox {
    property string title
    property string srcTitle
    text: title.replace(/^\[output=html\]/, "").replace(/<[^>]*>/g, "")
}
