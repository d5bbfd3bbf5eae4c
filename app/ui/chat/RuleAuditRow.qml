import QtQuick
import Torvane.Kit
import Torvane.Chat

// One event of the rule log: an icon and a colour by kind, the headline with its time, and the
// tool and subject below it.
Item {
    id: root
    required property string headline
    required property int tone
    required property string time
    required property string detail
    width: ListView.view ? ListView.view.width : 300
    implicitHeight: col.implicitHeight + 12

    readonly property color ink: tone === RuleAuditEvents.AskTone ? Theme.noticeInk
                               : tone === RuleAuditEvents.ApprovedTone ? Theme.successInk
                               : tone === RuleAuditEvents.EnforceTone ? Theme.successInk
                               : tone === RuleAuditEvents.EnforceOffTone ? Theme.textSecondary
                               : Theme.dangerInk
    readonly property string icon: tone === RuleAuditEvents.AskTone ? "lock"
                                 : tone === RuleAuditEvents.ApprovedTone ? "check_circle"
                                 : tone === RuleAuditEvents.EnforceTone || tone === RuleAuditEvents.EnforceOffTone
                                   ? "shield" : "block"
    QoIcon {
        x: 0; y: 7
        width: 16; height: 16
        name: root.icon
        color: root.ink
    }
    Column {
        id: col
        x: 24; y: 6
        width: root.width - 24
        spacing: 2
        Item {
            width: parent.width
            height: head.implicitHeight
            Text {
                id: head
                objectName: "headline"
                width: parent.width - stamp.implicitWidth - 8
                text: root.headline
                color: root.ink
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }
            Text {
                id: stamp
                objectName: "time"
                anchors.right: parent.right
                text: root.time
                color: Theme.textMuted
                font.pixelSize: 11
            }
        }
        Text {
            objectName: "detail"
            visible: root.detail !== ""
            width: parent.width
            text: root.detail
            color: Theme.textSecondary
            font.family: Theme.monoFamily
            font.pixelSize: 11
            elide: Text.ElideRight
        }
    }
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width; height: 1
        color: Theme.line2
    }
}
