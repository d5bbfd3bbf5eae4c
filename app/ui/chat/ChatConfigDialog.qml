import QtQuick
import QtQuick.Controls
import Torvane.Kit
import Torvane.Chat

// "Where the AI runs": a scrim over the section and the dialog card with the three tabs, the
// engines or the devices of the tab, the shared-host switches and folder, Cancel and Apply.
Item {
    id: root
    readonly property alias model: m
    readonly property alias help: help
    readonly property alias commandField: command
    readonly property var texts: m.texts
    signal closed()
    signal snack(string text, bool error, int ms)
    z: 30

    ChatConfigController {
        id: m
        onClosed: root.closed()
        onSnack: (text, error, ms) => root.snack(text, error, ms)
    }

    Rectangle {
        anchors.fill: parent
        color: Theme.dark ? Theme.background : Theme.textPrimary
        opacity: Theme.dark ? 0.6 : 0.32
    }
    // A tap outside closes the dialog without applying anything.
    MouseArea {
        anchors.fill: parent
        onClicked: m.cancel()
    }

    QoDialog {
        id: dialog
        objectName: "configDialog"
        // Switching tabs neither moves the card nor shrinks it: it keeps the tallest height shown.
        property real tallest: 0
        onImplicitHeightChanged: tallest = Math.max(tallest, implicitHeight)
        Component.onCompleted: tallest = implicitHeight
        anchors.horizontalCenter: parent.horizontalCenter
        y: Math.max(20, (root.height - Math.min(maxHeight, 620)) / 2)
        width: Math.min(400, root.width - 32)
        height: Math.min(maxHeight, Math.max(implicitHeight, tallest))
        title: root.texts.title
        tone: QoDialogTone.Ai
        maxWidth: 400
        scrollable: true
        maxHeight: root.height - 40
        actions: [root.texts.cancel, root.texts.apply]
        onCloseRequested: m.cancel()
        onActionTriggered: index => {
            if (index === 0)
                m.cancel()
            else if (m.applyEnabled)
                m.apply()
        }

        Column {
            id: body
            width: dialog.width - 40
            spacing: 10

            // The three tabs.
            Row {
                id: tabs
                objectName: "tabs"
                width: parent.width
                spacing: 4
                Repeater {
                    model: [{ icon: "computer", text: root.texts.tabThis }, { icon: "devices", text: root.texts.tabMine },
                            { icon: "group", text: root.texts.tabShared }]
                    onItemAdded: (i, item) => {
                        item.chosen = Qt.binding(() => m.tab === i)
                        item.width = Qt.binding(() => (tabs.width - 8) / 3)
                        item.picked.connect(() => m.tab = i)
                    }
                    Rectangle {
                        id: tab
                        required property var modelData
                        property bool chosen: false
                        signal picked()
                        objectName: "tab"
                        height: 34
                        radius: 8
                        color: chosen ? Theme.tint(Theme.brandOrange, 0.2) : Theme.panelAlt
                        border.color: chosen ? Theme.brandOrange : Theme.cardBorder
                        Row {
                            anchors.centerIn: parent
                            spacing: 5
                            QoIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 15
                                height: 15
                                name: tab.modelData.icon
                                color: tab.chosen ? Theme.aiInk : Theme.textSecondary
                            }
                            Text {
                                anchors.verticalCenter: parent.verticalCenter
                                text: tab.modelData.text
                                color: tab.chosen ? Theme.aiInk : Theme.textSecondary
                                font.pixelSize: 12
                                font.weight: Font.DemiBold
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            onClicked: tab.picked()
                        }
                    }
                }
            }

            Text {
                width: parent.width
                text: m.description
                color: Theme.textSecondary
                font.pixelSize: 13
                wrapMode: Text.Wrap
            }

            // This device: the engines.
            Column {
                objectName: "engines"
                visible: m.tab === 0
                width: parent.width
                spacing: 2
                Text {
                    text: root.texts.engineLabel
                    color: Theme.textMuted
                    font.pixelSize: 12
                    font.weight: Font.DemiBold
                }
                Repeater {
                    model: m.engines
                    onItemAdded: (i, item) => {
                        item.chosen = Qt.binding(() => m.engineId === item.engine)
                        item.picked.connect(() => m.engineId = item.engine)
                    }
                    QoRadio {
                        required property string engineId
                        required property string label
                        required property bool installed
                        readonly property string engine: engineId
                        property bool chosen: false
                        signal picked()
                        objectName: "engine_" + engineId
                        checked: chosen
                        text: label
                        palette.windowText: installed ? Theme.textPrimary : Theme.textMuted
                        font.pixelSize: 14
                        onClicked: picked()
                    }
                }
            }

            Row {
                visible: m.tab === 0 && m.customChosen
                width: parent.width
                spacing: 4
                TextField {
                    id: command
                    objectName: "commandField"
                    width: parent.width - 34
                    text: m.command
                    placeholderText: "my-ai --flag"
                    font.family: Theme.monoFamily
                    font.pixelSize: 13
                    onTextEdited: m.command = text
                    ToolTip.visible: hovered
                    ToolTip.text: root.texts.commandLabel
                }
                ModeBarButton {
                    objectName: "commandHelp"
                    icon: "info"
                    tip: root.texts.helpTip
                    onClicked: help.visible = true
                }
            }
            Text {
                objectName: "noLiveAudit"
                visible: m.tab === 0 && m.noLiveAudit
                width: parent.width
                text: root.texts.noLiveAudit
                color: Theme.textMuted
                font.pixelSize: 12
                wrapMode: Text.Wrap
            }

            Row {
                visible: m.tab === 0
                width: parent.width
                spacing: 8
                Text {
                    objectName: "accountHost"
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - (useThis.visible ? useThis.width + 8 : 0)
                    text: m.accountHostText
                    color: Theme.textSecondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                QoBtn {
                    id: useThis
                    objectName: "useThisDevice"
                    visible: m.offerClaim
                    enabled: !m.claiming
                    compact: true
                    kind: QoBtnKind.Secondary
                    label: root.texts.useThis
                    onClicked: m.claim()
                }
            }

            // This device as a shared host.
            Column {
                visible: m.tab === 0
                width: parent.width
                spacing: 8
                Rectangle {
                    width: parent.width
                    height: 1
                    color: Theme.cardBorder
                }
                SwitchRow {
                    objectName: "publicHostSwitch"
                    width: parent.width
                    title: root.texts.publicHost
                    subtitle: m.publicHostSubtitle
                    checked: m.publicHost
                    onToggled: on => m.togglePublicHost(on)
                }
                SwitchRow {
                    objectName: "allowExecSwitch"
                    visible: m.publicHost
                    width: parent.width
                    title: root.texts.allowExec
                    subtitle: m.allowExec ? root.texts.allowExecOn : root.texts.allowExecOff
                    checked: m.allowExec
                    onToggled: on => m.toggleAllowExec(on)
                }
                Row {
                    width: parent.width
                    spacing: 8
                    Column {
                        width: parent.width - change.width - 8
                        Text {
                            text: root.texts.folder
                            color: Theme.textPrimary
                            font.pixelSize: 13
                            font.weight: Font.DemiBold
                        }
                        Text {
                            objectName: "folderSubtitle"
                            width: parent.width
                            text: m.folderSubtitle
                            color: Theme.textMuted
                            font.pixelSize: 12
                            wrapMode: Text.Wrap
                        }
                    }
                    QoBtn {
                        id: change
                        objectName: "changeFolder"
                        compact: true
                        kind: QoBtnKind.Secondary
                        label: root.texts.change
                        onClicked: m.changeFolder()
                    }
                }
            }

            // The remote tabs: the devices.
            Rectangle {
                objectName: "noDevices"
                visible: m.tab !== 0 && m.devices.count === 0
                width: parent.width
                height: visible ? emptyText.implicitHeight + 20 : 0
                radius: 8
                color: Theme.panelAlt
                Text {
                    id: emptyText
                    x: 10
                    y: 10
                    width: parent.width - 20
                    text: m.emptyText
                    color: Theme.textMuted
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
            }
            Column {
                objectName: "deviceRows"
                visible: m.tab !== 0
                width: parent.width
                Repeater {
                    model: m.tab !== 0 ? m.devices : []
                    onItemAdded: (i, item) => {
                        item.picked.connect(() => m.selectDevice(item.vid))
                        item.texts = Qt.binding(() => root.texts)
                    }
                    DeviceRow {
                        width: parent ? parent.width : 0
                    }
                }
            }
        }
    }

    // The custom command's help: the example fills the field.
    Item {
        id: help
        objectName: "commandHelpDialog"
        visible: false
        anchors.fill: parent
        z: 40
        Rectangle {
            anchors.fill: parent
            color: Theme.textPrimary
            opacity: 0.2
        }
        MouseArea {
            anchors.fill: parent
            onClicked: help.visible = false
        }
        QoDialog {
            anchors.centerIn: parent
            width: Math.min(420, root.width - 40)
            height: implicitHeight
            title: root.texts.helpTitle
            actions: [root.texts.helpClose]
            onActionTriggered: help.visible = false
            onCloseRequested: help.visible = false
            Column {
                width: Math.min(420, root.width - 40) - 40
                spacing: 8
                Text {
                    width: parent.width
                    text: root.texts.helpSubtitle
                    color: Theme.textSecondary
                    font.pixelSize: 12
                    wrapMode: Text.Wrap
                }
                Rectangle {
                    objectName: "helpExample"
                    width: parent.width
                    height: example.implicitHeight + 12
                    radius: 6
                    color: Theme.panelAlt
                    Text {
                        id: example
                        x: 8
                        anchors.verticalCenter: parent.verticalCenter
                        text: m.example()
                        color: Theme.textPrimary
                        font.family: Theme.monoFamily
                        font.pixelSize: 12
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: {
                            m.command = m.example()
                            command.text = m.command
                            command.cursorPosition = command.text.length
                            help.visible = false
                        }
                    }
                }
                Repeater {
                    model: root.texts.helpLines
                    HelpLine {
                        required property string modelData
                        width: parent ? parent.width : 0
                        mark: "•"
                        text: modelData
                        ink: Theme.textPrimary
                    }
                }
                Repeater {
                    model: root.texts.helpWarnings
                    HelpLine {
                        required property string modelData
                        width: parent ? parent.width : 0
                        mark: "!"
                        text: modelData
                        ink: Theme.textMuted
                    }
                }
            }
        }
    }
}
