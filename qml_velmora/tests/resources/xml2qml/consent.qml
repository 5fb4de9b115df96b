import QtQuick 2.1
import QtQuick.Controls 1.1
import Velmora 1.0
import XMLDLGdialogs 1.0

XMLDLGdialog {
	results:'sos'
	width: VorqApp.pps(200*xml2qmlFaktor)
	height: VorqApp.pps(90*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]Start the session?')
	title: srcTitle
XMLDLGstatic {
	 id:ctl_4095
	width: VorqApp.pps(186*xml2qmlFaktor)
	height: VorqApp.pps(30*xml2qmlFaktor)
	x: VorqApp.pps(7*xml2qmlFaktor)
	y: VorqApp.pps(7*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]The other side will see your screen.')
	title: srcTitle
	align:"center"
}
Timer{
	property int count : 31
	interval: 1000
	running: true; repeat: true
	onTriggered : {
count--;
if (count<0) {
running = false;
closeDialog();
}
var mytext = ctl_1.srcTitle;
ctl_1.title = mytext.replace('%timer%', '' + count);
}
}
XMLDLGbutton {
	 id:ctl_1
	width: VorqApp.pps(50*xml2qmlFaktor)
	height: VorqApp.pps(14*xml2qmlFaktor)
	x: VorqApp.pps(40*xml2qmlFaktor)
	y: VorqApp.pps(60*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]Allow (%timer%)')
	title: srcTitle
	onClicked: {
doneDialog(true);
closeDialog();
}
}
XMLDLGbutton {
	 id:ctl_2
	width: VorqApp.pps(50*xml2qmlFaktor)
	height: VorqApp.pps(14*xml2qmlFaktor)
	x: VorqApp.pps(110*xml2qmlFaktor)
	y: VorqApp.pps(60*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]Deny')
	title: srcTitle
	onClicked: {
closeDialog();
}
}
}