import QtQuick
import Torvane.Kit
import Torvane.Shares

// The NAS account asked when the service says the NAS wants one: Connect hands both over, the
// account trimmed and the password as typed; Cancel or closing gives nothing.
QoDialog {
    id: root
    required property ShareSectionController controller
    readonly property var texts: controller.texts
    title: texts.nasTitle
    maxWidth: 400
    actions: [texts.cancel, texts.connect]
    onActionTriggered: index => index === 1 ? root.submit() : root.controller.cancelCredentials()
    onCloseRequested: root.controller.cancelCredentials()
    function submit() { root.controller.submitCredentials(account.text, password.text) }
    // A fresh pair of fields each time it opens.
    onVisibleChanged: if (visible) { account.text = ""; password.text = ""; account.input.forceActiveFocus() }
    Text { width: parent.width; text: root.controller.credentialsPath; color: Theme.textSecondary; font.family: Theme.monoFamily; font.pointSize: 11.5 * 0.75; elide: Text.ElideMiddle }
    Text { width: parent.width; wrapMode: Text.Wrap; text: root.texts.nasExplain; color: Theme.textMuted; font.pixelSize: 12 }
    Text { text: root.texts.account; color: Theme.textSecondary; font.pixelSize: 12 }
    ShareField { id: account; objectName: "nasAccount"; width: parent.width }
    Text { text: root.texts.password; color: Theme.textSecondary; font.pixelSize: 12 }
    ShareField { id: password; objectName: "nasPassword"; width: parent.width; obscured: true; onAccepted: root.submit() }
}
