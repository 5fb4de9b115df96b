import QtQuick 2.15

// A part of the bundle's library folder.
Text {
    text: "library"
}
