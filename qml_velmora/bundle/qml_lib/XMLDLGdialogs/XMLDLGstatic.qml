import QtQuick 2.1

Text {
    SystemPalette { id: systemPalette; colorGroup: SystemPalette.Active }
    property string title
    property string srcTitle
    property string align: "left"
    text: title.replace(/^\[output=html\]/, "")
    textFormat: Text.RichText
    wrapMode: Text.Wrap
    color: systemPalette.windowText
    horizontalAlignment: align == "right" ? Text.AlignRight : align == "center" ? Text.AlignHCenter : Text.AlignLeft
}
