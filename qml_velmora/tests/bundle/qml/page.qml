import QtQuick 2.15
import QtQuick.Window 2.15

// A page of its own window, as the first page of the product.
Window {
    title: "Velmora page"
    width: 400
    height: 300
    visible: true
}
