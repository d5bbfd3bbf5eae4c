import QtQuick
import QtQuick.Controls
import QtQuick.Shapes
import Torvane.Kit
import Torvane.Chat
import Torvane.Settings

// The settings section: the account with Log out, the Display card (theme, chat font, language),
// the Projects · Chats card, the App info card and the footer. The rules live in
// SettingsController; the preferences are the app's own objects.
Rectangle {
    id: root
    objectName: "settingsSection"
    property SettingsController controller: SettingsController {}
    readonly property var c: controller
    readonly property bool wide: width >= 900
    color: Theme.background

    onVisibleChanged: root.c.shown = root.visible
    Component.onCompleted: {
        root.c.shown = root.visible
        root.c.toast.connect(toast.show)
    }

    Flickable {
        id: scroll
        anchors.fill: parent
        contentHeight: page.implicitHeight + 16 + 24
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: page
            x: 24; y: 16
            width: root.width - 48
            spacing: 0

            // The account row.
            Rectangle {
                objectName: "accountRow"
                width: parent.width
                height: 76
                radius: 14
                color: Theme.panel
                border.color: Theme.cardBorder
                Shape {
                    id: avatar
                    x: 16; anchors.verticalCenter: parent.verticalCenter
                    width: 44; height: 44
                    // A rounded square with the diagonal brand gradient.
                    readonly property real r: 12
                    ShapePath {
                        strokeWidth: -1
                        fillGradient: LinearGradient {
                            x1: 0; y1: 0; x2: 44; y2: 44
                            GradientStop { position: 0; color: Theme.avatarStart }
                            GradientStop { position: 1; color: Theme.avatarEnd }
                        }
                        startX: avatar.r; startY: 0
                        PathLine { x: 44 - avatar.r; y: 0 }
                        PathArc { x: 44; y: avatar.r; radiusX: avatar.r; radiusY: avatar.r }
                        PathLine { x: 44; y: 44 - avatar.r }
                        PathArc { x: 44 - avatar.r; y: 44; radiusX: avatar.r; radiusY: avatar.r }
                        PathLine { x: avatar.r; y: 44 }
                        PathArc { x: 0; y: 44 - avatar.r; radiusX: avatar.r; radiusY: avatar.r }
                        PathLine { x: 0; y: avatar.r }
                        PathArc { x: avatar.r; y: 0; radiusX: avatar.r; radiusY: avatar.r }
                    }
                    Text {
                        anchors.centerIn: parent
                        text: root.c.accountInitial
                        color: Theme.onAccent
                        font.pixelSize: 18; font.bold: true
                    }
                }
                Column {
                    anchors.left: avatar.right; anchors.leftMargin: 12
                    anchors.right: logOut.left; anchors.rightMargin: 12
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 3
                    Text {
                        objectName: "accountText"
                        width: parent.width
                        text: root.c.accountText
                        elide: Text.ElideRight
                        color: Theme.textPrimary
                        font.pixelSize: 14; font.weight: Font.ExtraBold
                    }
                    Text {
                        width: parent.width
                        text: root.c.hostName
                        elide: Text.ElideRight
                        color: Theme.textMuted
                        font.pointSize: 11.5 * 0.75
                    }
                }
                QoBtn {
                    id: logOut
                    objectName: "settingsLogOut"
                    anchors.right: parent.right; anchors.rightMargin: 16
                    anchors.verticalCenter: parent.verticalCenter
                    kind: QoBtnKind.Danger
                    iconName: "logout"
                    label: SettingsTexts.t("logOut")
                    enabled: !root.c.busy
                    onClicked: root.c.logOut()
                }
            }
            Item { width: 1; height: 14 }

            // The cards: two columns from 900 wide, else one.
            Grid {
                id: cards
                objectName: "settingsCards"
                width: parent.width
                columns: root.wide ? 2 : 1
                columnSpacing: 14
                rowSpacing: 14
                readonly property real colWidth: root.wide ? (width - 14) / 2 : width

                QoSectionCard {
                    id: display
                    objectName: "displayCard"
                    width: cards.colWidth
                    spacing: 12
                    SettingsCardTitle { iconName: "palette"; title: SettingsTexts.t("display") }
                    SettingsLabel { width: parent.width; label: SettingsTexts.t("theme"); hint: SettingsTexts.t("themeHint") }
                    Row {
                        id: themeRow
                        objectName: "themeRow"
                        width: parent.width
                        spacing: 10
                        Repeater {
                            // dark, light, midnight
                            model: [0, 1, 2]
                            onItemAdded: (index, item) => {
                                item.width = Qt.binding(() => (themeRow.width - 20) / 3)
                                item.pal = root.c.paletteOf(index)
                                item.label = root.c.themeLabel(index)
                                item.description = root.c.themeDescription(index)
                                item.current = Qt.binding(() => root.c.themeChoice === index)
                                item.picked.connect(() => root.c.chooseTheme(index))
                            }
                            delegate: ThemeChoiceCard {
                                required property int modelData
                                objectName: "themeCard" + modelData
                            }
                        }
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
                    SettingsLabel { width: parent.width; label: SettingsTexts.t("fontSize"); hint: SettingsTexts.t("fontHint") }
                    Item {
                        objectName: "fontRow"
                        width: parent.width
                        height: 28
                        Text {
                            objectName: "fontSummary"
                            anchors.verticalCenter: parent.verticalCenter
                            width: parent.width - toggleLabel.width - 12
                            elide: Text.ElideRight
                            text: ChatFontPrefs.summary
                            color: Theme.textPrimary
                            font.pixelSize: 14; font.weight: Font.DemiBold
                        }
                        Row {
                            id: toggleLabel
                            anchors.right: parent.right
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 2
                            Text {
                                objectName: "fontToggle"
                                anchors.verticalCenter: parent.verticalCenter
                                text: root.c.fontExpanded ? SettingsTexts.t("collapse") : SettingsTexts.t("adjust")
                                color: Theme.accent
                                font.pixelSize: 13; font.weight: Font.DemiBold
                            }
                            QoIcon {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 18; height: 18
                                name: root.c.fontExpanded ? "expand_less" : "expand_more"
                                color: Theme.accent
                            }
                        }
                        MouseArea {
                            anchors.fill: parent
                            QoHandCursor {}
                            onClicked: root.c.toggleFont()
                        }
                    }
                    Loader {
                        objectName: "fontControls"
                        width: parent.width
                        active: root.c.fontExpanded
                        visible: active
                        sourceComponent: ChatFontControls {}
                    }
                    Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
                    SettingsLabel { width: parent.width; label: SettingsTexts.t("language"); hint: SettingsTexts.t("languageHint") }
                    ComboBox {
                        id: languageBox
                        objectName: "languageBox"
                        width: Math.min(parent.width, 280)
                        model: root.c.languages
                        textRole: "name"
                        valueRole: "value"
                        // The language in force: set again whenever it or the list changes, also after a pick.
                        readonly property int inForce: root.c.languages.findIndex(l => l.value === root.c.localeValue)
                        currentIndex: inForce
                        onInForceChanged: currentIndex = inForce
                        onActivated: (index) => root.c.chooseLocale(valueAt(index))
                        implicitHeight: 36
                        background: Rectangle {
                            radius: 8
                            color: Theme.panelAlt
                            border.color: languageBox.activeFocus ? Theme.accent : Theme.cardBorder
                        }
                        contentItem: Text {
                            leftPadding: 12
                            text: languageBox.displayText
                            color: Theme.textPrimary
                            font.pixelSize: 13
                            verticalAlignment: Text.AlignVCenter
                            elide: Text.ElideRight
                        }
                        indicator: QoIcon {
                            x: languageBox.width - width - 10
                            anchors.verticalCenter: parent.verticalCenter
                            width: 18; height: 18
                            name: "expand_more"
                            color: Theme.textSecondary
                        }
                        palette.window: Theme.panel
                        palette.base: Theme.panel
                        palette.button: Theme.panelAlt
                        palette.text: Theme.textPrimary
                        palette.windowText: Theme.textPrimary
                        palette.buttonText: Theme.textPrimary
                        palette.highlight: Theme.accent
                        palette.highlightedText: Theme.onAccent
                        popup.background: Rectangle {
                            radius: 8
                            color: Theme.panel
                            border.color: Theme.cardBorder
                        }
                        // The list draws in the palette's own colours (the style's delegate does not).
                        delegate: ItemDelegate {
                            id: languageRow
                            required property var modelData
                            required property int index
                            objectName: "languageRow" + index
                            width: ListView.view ? ListView.view.width : 0
                            height: 34
                            // The language in force is marked; the row under the pointer or keys is lit.
                            readonly property bool chosen: languageRow.modelData.value === root.c.localeValue
                            highlighted: ListView.isCurrentItem
                            contentItem: Text {
                                leftPadding: 4
                                text: languageRow.modelData.name
                                color: Theme.textPrimary
                                font.pixelSize: 13
                                font.bold: languageRow.chosen
                                verticalAlignment: Text.AlignVCenter
                                elide: Text.ElideRight
                            }
                            background: Rectangle {
                                radius: 6
                                color: languageRow.highlighted || languageRow.chosen ? Theme.panelAlt : Theme.panel
                                border.color: languageRow.chosen ? Theme.accent : "transparent"
                            }
                        }
                    }
                }

                Column {
                    width: cards.colWidth
                    spacing: 14
                    QoSectionCard {
                        objectName: "projectsCard"
                        visible: root.c.projectsShown
                        width: parent.width
                        spacing: 12
                        SettingsCardTitle { iconName: "folder"; title: SettingsTexts.t("projectsCard") }
                        SettingsLabel { width: parent.width; label: SettingsTexts.t("projectsFolder"); hint: SettingsTexts.t("projectsHint") }
                        Item {
                            width: parent.width
                            height: 32
                            QoIcon {
                                id: folderIcon
                                anchors.verticalCenter: parent.verticalCenter
                                width: 18; height: 18
                                name: "folder"
                                color: Theme.textSecondary
                            }
                            Text {
                                objectName: "projectsFolder"
                                anchors.left: folderIcon.right; anchors.leftMargin: 8
                                anchors.right: changeFolder.left; anchors.rightMargin: 10
                                anchors.verticalCenter: parent.verticalCenter
                                elide: Text.ElideMiddle
                                text: root.c.projectsFolder !== "" ? root.c.projectsFolder : SettingsTexts.t("noFolder")
                                color: root.c.projectsFolder !== "" ? Theme.textPrimary : Theme.textMuted
                                font.pixelSize: 13
                            }
                            QoBtn {
                                id: changeFolder
                                objectName: "changeFolder"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                kind: QoBtnKind.Secondary
                                compact: true
                                label: SettingsTexts.t("change")
                                onClicked: root.c.changeProjectsFolder()
                            }
                        }
                        Rectangle { width: parent.width; height: 1; color: Theme.cardBorder }
                        SettingsLabel { width: parent.width; label: SettingsTexts.t("guideChats"); hint: SettingsTexts.t("guideHint") }
                        QoBtn {
                            objectName: "recreateGuides"
                            kind: QoBtnKind.Secondary
                            iconName: "restore_page"
                            label: SettingsTexts.t("recreate")
                            onClicked: root.c.recreateGuides()
                        }
                    }
                    QoSectionCard {
                        objectName: "infoCard"
                        width: parent.width
                        spacing: 12
                        SettingsCardTitle { iconName: "info"; title: SettingsTexts.t("appInfo") }
                        Row {
                            width: parent.width
                            spacing: 8
                            Text {
                                width: 76
                                anchors.verticalCenter: parent.verticalCenter
                                text: SettingsTexts.t("appBuild")
                                color: Theme.textMuted
                                font.pointSize: 12.5 * 0.75
                            }
                            TextEdit {
                                objectName: "buildLabel"
                                anchors.verticalCenter: parent.verticalCenter
                                readOnly: true
                                selectByMouse: true
                                text: SettingsTexts.buildLabel()
                                color: Theme.textPrimary
                                font.family: Theme.headingFamily
                                font.pixelSize: 15; font.bold: true
                                font.letterSpacing: 0.4
                            }
                            QoIconButton {
                                objectName: "copyBuild"
                                anchors.verticalCenter: parent.verticalCenter
                                iconName: "copy"
                                tip: SettingsTexts.t("copy")
                                onClicked: root.c.copyBuildInfo()
                            }
                        }
                        Row {
                            width: parent.width
                            spacing: 8
                            Text {
                                width: 76
                                text: SettingsTexts.t("version")
                                color: Theme.textMuted
                                font.pointSize: 12.5 * 0.75
                            }
                            Text {
                                objectName: "versionLine"
                                text: SettingsTexts.versionLine()
                                color: Theme.textSecondary
                                font.pixelSize: 13
                            }
                        }
                    }
                }
            }

            Item { width: 1; height: 18 }
            Text {
                objectName: "settingsFooter"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: SettingsTexts.footer()
                color: Theme.textMuted
                font.pixelSize: 12
            }
        }
    }

    QoToast {
        id: toast
        objectName: "settingsToast"
        anchors.horizontalCenter: parent.horizontalCenter
        anchors.bottom: parent.bottom; anchors.bottomMargin: 24
        z: 2
    }

    // The move question after a new projects folder.
    Rectangle {
        objectName: "moveDialog"
        visible: root.c.movePrompt > 0
        anchors.fill: parent
        z: 3
        color: Theme.dialogShadow
        MouseArea { anchors.fill: parent; onClicked: root.c.answerMove(false) }
        QoDialog {
            anchors.centerIn: parent
            width: Math.min(400, root.width - 32)
            maxWidth: 400
            tone: QoDialogTone.Normal
            title: SettingsTexts.t("moveTitle")
            actions: [SettingsTexts.t("dontMove"), SettingsTexts.t("move")]
            onActionTriggered: (index) => root.c.answerMove(index === 1)
            onCloseRequested: root.c.answerMove(false)
            Text {
                objectName: "moveBody"
                width: parent.width
                wrapMode: Text.Wrap
                text: SettingsTexts.t("moveBodyHead") + root.c.movePrompt + SettingsTexts.t("moveBodyTail")
                color: Theme.textSecondary
                font.pointSize: 12.5 * 0.75
            }
        }
    }
}
