import QtQuick 2.15

// A part of the bundle's dialog folder.
Rectangle {
    property string kind: "dialogs"
}
