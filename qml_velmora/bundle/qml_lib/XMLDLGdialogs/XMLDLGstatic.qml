import QtQuick 2.1

Text {
    property string title
    property string srcTitle
    property string align: "left"
    text: title.replace(/^\[output=html\]/, "")
    textFormat: Text.RichText
    wrapMode: Text.Wrap
    horizontalAlignment: align == "right" ? Text.AlignRight : align == "center" ? Text.AlignHCenter : Text.AlignLeft
}
