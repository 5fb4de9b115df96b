import QtQuick 2.1
import QtQuick.Controls 1.1
import Velmora 1.0
import XMLDLGdialogs 1.0

XMLDLGdialog {
	width: VorqApp.pps(220*xml2qmlFaktor)
	height: VorqApp.pps(160*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]Details')
	title: srcTitle
XMLDLGedit {
	 id:ctl_4095
	width: VorqApp.pps(100*xml2qmlFaktor)
	height: VorqApp.pps(12*xml2qmlFaktor)
	x: VorqApp.pps(7*xml2qmlFaktor)
	y: VorqApp.pps(7*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]alice')
	title: srcTitle
	function save() {storeData('user', title);}
	onTitleChanged: save()
	Component.onCompleted: save()
}
XMLDLGedit {
	 id:ctl_4096
	width: VorqApp.pps(100*xml2qmlFaktor)
	height: VorqApp.pps(12*xml2qmlFaktor)
	x: VorqApp.pps(7*xml2qmlFaktor)
	y: VorqApp.pps(22*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]')
	title: srcTitle
	password: true
	function save() {storeData('secret', title, true);}
	onTitleChanged: save()
	Component.onCompleted: save()
}
ExclusiveGroup { id: group_id_0}
XMLDLGradio {
	 id:ctl_4097
	width: VorqApp.pps(60*xml2qmlFaktor)
	height: VorqApp.pps(10*xml2qmlFaktor)
	x: VorqApp.pps(7*xml2qmlFaktor)
	y: VorqApp.pps(40*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]one')
	title: srcTitle
	group: group_id_0
	checked:true
	function save() {storeData('r1', checked?'true':'false');}
	onCheckedChanged: save()
	Component.onCompleted: save()
}
XMLDLGradio {
	 id:ctl_4098
	width: VorqApp.pps(60*xml2qmlFaktor)
	height: VorqApp.pps(10*xml2qmlFaktor)
	x: VorqApp.pps(7*xml2qmlFaktor)
	y: VorqApp.pps(52*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]two')
	title: srcTitle
	group: group_id_0
	checked:false
	function save() {storeData('r2', checked?'true':'false');}
	onCheckedChanged: save()
	Component.onCompleted: save()
}
ExclusiveGroup { id: group_id_1}
XMLDLGradio {
	 id:ctl_4099
	width: VorqApp.pps(60*xml2qmlFaktor)
	height: VorqApp.pps(10*xml2qmlFaktor)
	x: VorqApp.pps(80*xml2qmlFaktor)
	y: VorqApp.pps(40*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]three')
	title: srcTitle
	group: group_id_1
	checked:false
}
XMLDLGcheck {
	 id:ctl_4100
	width: VorqApp.pps(100*xml2qmlFaktor)
	height: VorqApp.pps(10*xml2qmlFaktor)
	x: VorqApp.pps(7*xml2qmlFaktor)
	y: VorqApp.pps(70*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]remember')
	title: srcTitle
	checked:true
	function save() {storeData('keep', checked?'true':'false');}
	onCheckedChanged: save()
	Component.onCompleted: save()
}
XMLDLGcombobox {
	 id:ctl_4101
	width: VorqApp.pps(100*xml2qmlFaktor)
	height: VorqApp.pps(50*xml2qmlFaktor)
	x: VorqApp.pps(7*xml2qmlFaktor)
	y: VorqApp.pps(90*xml2qmlFaktor)
	values:['red','green','blue']
	selected:1
	function save() {storeData('pick', ''+selected);}
	onSelectedChanged: save()
	Component.onCompleted: save()
}
XMLDLGbutton {
	 id:ctl_1
	width: VorqApp.pps(50*xml2qmlFaktor)
	height: VorqApp.pps(14*xml2qmlFaktor)
	x: VorqApp.pps(150*xml2qmlFaktor)
	y: VorqApp.pps(140*xml2qmlFaktor)
	property string srcTitle : qsTr('[output=html]OK')
	title: srcTitle
	onClicked: {
doneDialog(true);
closeDialog();
}
}
}