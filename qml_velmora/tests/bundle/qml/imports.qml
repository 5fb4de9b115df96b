import QtQuick 2.15
import Parts 1.0
import Dialogs 1.0

// Uses a module of each of the bundle's two import folders.
Item {
    width: 200
    height: 100
    Label { objectName: "label" }
    Frame { objectName: "frame" }
}
