import QtQuick 2.15

// A page of its own window, as the first page of the product.
Item {
    width: 400
    height: 300
    Component.onCompleted: {
        Vorq.title = "Velmora page"
        Vorq.show()
    }
}
