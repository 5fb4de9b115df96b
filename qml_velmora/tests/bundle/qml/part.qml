import QtQuick 2.15

// A part that another page loads by a "runtime" URL.
Text {
    objectName: "part"
    text: "part"
}
