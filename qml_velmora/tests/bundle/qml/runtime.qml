import QtQuick 2.15

// Loads parts by "runtime" URLs: one of the bundle, one of no allowed folder.
Item {
    width: 200
    height: 100
    Loader {
        objectName: "found"
        source: "runtime://qml/part.qml"
    }
    Loader {
        objectName: "missing"
        source: "runtime://other/part.qml"
    }
}
