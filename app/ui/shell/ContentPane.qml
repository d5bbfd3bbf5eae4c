import QtQuick
import QtQuick.Layouts
import Torvane.Devices
import Torvane.Kit
import Torvane.Shell

// The content pane: the narrow back bar (My AI), the section header, and the six sections kept
// alive side by side (hidden ones unpainted, their animations stopped) under the blank pane.
Item {
    id: root
    required property HomeShellController shell
    property bool narrow: false
    signal menuRequested()
    signal listRequested()
    readonly property int section: shell.section
    readonly property bool showBackBar: narrow && section === 4 && !shell.blank
    readonly property bool showHeader: shell.blank || !(section === 4 || (section === 1 && !narrow))

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        Rectangle {
            objectName: "mobileBackBar"
            visible: root.showBackBar
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            color: Theme.panel
            Row {
                anchors.verticalCenter: parent.verticalCenter
                x: 6; spacing: 4
                QoIconButton { iconName: "back"; onClicked: root.shell.goHome() }
                QoIconButton { iconName: "menu"; tip: ShellTexts.t("menu"); onClicked: root.menuRequested() }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: ShellTexts.t("chatMenu")
                    color: Theme.textPrimary
                    font.pixelSize: 17; font.bold: true
                }
            }
        }
        Rectangle {
            objectName: "sectionHeader"
            visible: root.showHeader
            Layout.fillWidth: true
            Layout.preferredHeight: sub.text !== "" ? 70 : 54
            color: Theme.panel
            Row {
                id: headButtons
                visible: root.narrow
                x: 6; anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                QoIconButton { iconName: "back"; onClicked: root.shell.goHome() }
                QoIconButton { iconName: "menu"; tip: ShellTexts.t("menu"); onClicked: root.menuRequested() }
            }
            Column {
                id: head
                x: root.narrow ? headButtons.width + 12 : 20
                width: parent.width - x - 16
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Row {
                    id: titleRow
                    width: parent.width
                    spacing: 10
                    readonly property bool roomShown: root.section === 1 && !root.shell.blank && root.shell.roomTitle !== ""
                    Text {
                        id: title
                        objectName: "sectionTitle"
                        text: root.shell.titles[root.section]
                        color: Theme.textPrimary
                        font.family: Theme.headingFamily
                        font.pixelSize: 20; font.bold: true
                    }
                    ProjectMemberChip {
                        visible: titleRow.roomShown && root.shell.projectRoom
                        anchors.verticalCenter: title.verticalCenter
                        count: root.shell.roomMembers
                    }
                    Text {
                        objectName: "sectionRoomTitle"
                        visible: titleRow.roomShown
                        width: Math.min(Math.ceil(implicitWidth), titleRow.width - title.width - 60)
                        anchors.baseline: title.baseline
                        text: root.shell.roomTitle
                        elide: Text.ElideRight
                        color: Theme.textPrimary
                        font.pixelSize: 15; font.weight: Font.DemiBold
                    }
                }
                Text {
                    id: sub
                    objectName: "sectionSubtitle"
                    visible: text !== ""
                    width: parent.width
                    elide: Text.ElideRight
                    text: root.shell.subtitles[root.section]
                    color: Theme.textSecondary
                    font.pixelSize: 13
                }
            }
        }
        Rectangle { visible: root.showHeader; Layout.fillWidth: true; Layout.preferredHeight: 1; color: Theme.cardBorder }
        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true
            // The sections: 0 is the devices section; the others come from the section table.
            Repeater {
                model: 6
                onItemAdded: (index, item) => item.pane = root
                delegate: Item {
                    id: slot
                    required property int index
                    objectName: "section" + index
                    property ContentPane pane: null
                    readonly property bool current: slot.pane !== null && !slot.pane.shell.blank && slot.pane.section === slot.index
                    anchors.fill: parent
                    visible: slot.current
                    // The section on screen is made at once, the hidden ones between frames; a
                    // hidden one made current while still loading completes right after: a section
                    // finished while `current` is being updated may change what `current` reads.
                    property bool shownOnce: false
                    onCurrentChanged: if (slot.current) Qt.callLater(() => { slot.shownOnce = true })
                    Component.onCompleted: slot.shownOnce = slot.current
                    Loader {
                        anchors.fill: parent
                        active: slot.index === 0 && slot.pane !== null
                        asynchronous: !slot.shownOnce
                        sourceComponent: DevicesSection {}
                    }
                    Loader {
                        anchors.fill: parent
                        readonly property string screen: ShellNav.sectionScreen(slot.index)
                        active: slot.index !== 0 && screen !== "" && slot.pane !== null
                        asynchronous: !slot.shownOnce
                        source: screen
                    }
                }
            }
            BlankPane {
                objectName: "blankPane"
                anchors.fill: parent
                visible: root.shell.blank
                isRoom: root.section === 1
                foot: root.shell.blankFoot
                onNewRequested: root.shell.newFromBlank()
                onListRequested: root.listRequested()
            }
        }
    }
}
