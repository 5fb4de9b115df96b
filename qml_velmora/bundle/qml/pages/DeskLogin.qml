import QtQuick 2.15
import QtQuick.Controls 2.15
import VelmoraUi 1.0

// The login a grid asks for before it hands out a session code.
FocusScope {
    id: login
    property string server: ""
    signal signIn(string username, string password)
    implicitHeight: fields.implicitHeight

    function start() { user.forceActiveFocus() }
    function submit() {
        if (user.text.trim() === "" || password.text === "") {
            problem.text = qsTr("Type your user name and password.")
            return
        }
        problem.text = ""
        signIn(user.text.trim(), password.text)
        password.text = ""
    }

    Column {
        id: fields
        width: parent.width
        spacing: Style.gap
        BodyText { text: qsTr("Sign in to the server %1 to get a session code.").arg(login.server) }
        Label { text: qsTr("User name"); font.pointSize: Style.points(Style.bodySize) }
        TextField {
            id: user
            objectName: "login_user"
            width: parent.width
            font.pointSize: Style.points(Style.bodySize)
            focus: true
            KeyNavigation.tab: password
            onAccepted: password.forceActiveFocus()
        }
        Label { text: qsTr("Password"); font.pointSize: Style.points(Style.bodySize) }
        TextField {
            id: password
            objectName: "login_password"
            width: parent.width
            echoMode: TextInput.Password
            font.pointSize: Style.points(Style.bodySize)
            KeyNavigation.tab: signInButton
            onAccepted: login.submit()
        }
        BodyText { id: problem; objectName: "login_problem"; color: Style.bad; visible: text !== "" }
        ActionButton {
            id: signInButton
            objectName: "sign_in"
            primary: true
            text: qsTr("Sign in")
            KeyNavigation.tab: user
            onClicked: login.submit()
        }
    }
}
