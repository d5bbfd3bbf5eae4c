import QtQuick
import QtQuick.Window
import QtQuick.Layouts
import Torvane.Kit
import Torvane.Gallery
import Torvane.Chat

// Every kit control: buttons enabled and disabled, the dialog in its tones, tiles, the member
// chip, the brand marks, the live marks at frozen phases and the AI live chip.
Window {
    id: win
    width: 1180; height: 940
    visible: true
    color: Theme.background
    title: "Torvane kit"

    component Caption: Text { color: Theme.textMuted; font.pixelSize: 11 }

    Row {
        x: 24; y: 20
        spacing: 28
        Column {
            width: 430
            spacing: 14
            QoSectionLabel {
                width: parent.width
                title: GalleryTexts.t("버튼", "Buttons", "ボタン")
                caption: GalleryTexts.themeLabel(Theme.paletteName)
            }
            Repeater {
                model: [QoBtnKind.Primary, QoBtnKind.Secondary, QoBtnKind.Danger, QoBtnKind.Ai]
                Row {
                    id: kindRow
                    required property int modelData
                    objectName: "buttons" + modelData
                    spacing: 10
                    height: 32
                    QoBtn { kind: kindRow.modelData; anchors.verticalCenter: parent.verticalCenter; label: GalleryTexts.t("연결", "Connect", "接続"); iconName: kindRow.modelData === QoBtnKind.Primary ? "hub" : "" }
                    QoBtn { kind: kindRow.modelData; anchors.verticalCenter: parent.verticalCenter; label: GalleryTexts.t("연결", "Connect", "接続"); enabled: false }
                    QoBtn { kind: kindRow.modelData; anchors.verticalCenter: parent.verticalCenter; compact: true; label: GalleryTexts.t("추가", "Add", "追加"); iconName: "add" }
                    QoBtn { kind: kindRow.modelData; anchors.verticalCenter: parent.verticalCenter; compact: true; label: GalleryTexts.t("추가", "Add", "追加"); iconName: "add"; enabled: false }
                }
            }
            QoSectionLabel { objectName: "summaryLabel"; width: parent.width; title: GalleryTexts.t("요약", "Summary", "概要"); caption: GalleryTexts.themeDescription(Theme.paletteName) }
            QoSummaryRow {
                width: parent.width
                QoSummaryTile { Layout.fillWidth: true; Layout.preferredWidth: 1; label: GalleryTexts.t("기기", "Devices", "端末"); value: "4"; sub: "/ 6"; iconName: "devices"; progress: 0.66 }
                QoSummaryTile { Layout.fillWidth: true; Layout.preferredWidth: 1; label: GalleryTexts.t("클라우드", "Cloud", "クラウド"); value: "12.4 GB"; iconName: "cloud"; progress: 1.7; barColor: Theme.success }
                QoSummaryTile { Layout.fillWidth: true; Layout.preferredWidth: 1; label: GalleryTexts.t("주소", "Address", "アドレス"); value: "fd7a:5::1"; mono: true; valueSize: 13; iconName: "hub"; progress: -0.2 }
            }
            Row {
                spacing: 8
                ProjectMemberChip { count: 0 }
                ProjectMemberChip { count: 3 }
                ProjectMemberChip { count: 12 }
                Caption { text: GalleryTexts.fontStep(0) + " · " + GalleryTexts.fontStep(2) + " · " + GalleryTexts.fontStep(5) }
            }
            QoSectionLabel { width: parent.width; title: GalleryTexts.t("브랜드", "Brand", "ブランド") }
            Row {
                spacing: 18
                QoBrandMark { height: 44; width: implicitWidth }
                QoBrandMark { height: 44; width: implicitWidth; live: true; phase: 0.25 }
                QoWordmark { height: 30; width: implicitWidth; color: Theme.textPrimary }
                Rectangle {
                    width: lockup.width + 20; height: 40; radius: 8; color: Theme.accent
                    QoBrandLockup { id: lockup; anchors.centerIn: parent; size: 14; color: Theme.onAccent; width: implicitWidth; height: implicitHeight }
                }
            }
            QoBrandLockup { size: 30.06 / 1.2285714285714286; width: implicitWidth; height: implicitHeight }
            QoSectionLabel { width: parent.width; title: GalleryTexts.t("연결 표시", "Connection marks", "接続マーク") }
            Row {
                spacing: 6
                Item { width: 30; height: 30; LiveDot { anchors.centerIn: parent; width: 30; height: 30; live: false } }
                Item { width: 30; height: 30; LiveDot { anchors.centerIn: parent; width: 30; height: 30; live: true; phase: 0 } }
                Item { width: 30; height: 30; LiveDot { anchors.centerIn: parent; width: 30; height: 30; live: true; phase: 0.5 } }
                Repeater {
                    model: [
                        { sub: false, project: false, busy: false, done: false },
                        { sub: false, project: false, busy: true, done: false },
                        { sub: false, project: true, busy: true, done: false },
                        { sub: false, project: false, busy: false, done: true },
                        { sub: true, project: false, busy: true, done: false },
                        { sub: true, project: true, busy: false, done: true }
                    ]
                    RoomBubbleTile {
                        required property var modelData
                        width: implicitWidth; height: implicitHeight
                        color: modelData.sub ? Theme.blend(Theme.panel, Theme.accent, 0.28) : Theme.accent
                        sub: modelData.sub; project: modelData.project
                        busy: modelData.busy; done: modelData.done
                        phase: 0.08
                    }
                }
                ChatBusySpinner { width: 13; height: 13; phase: 0.1; anchors.verticalCenter: parent.verticalCenter }
            }
            Row {
                spacing: 6
                Item {
                    width: 176; height: 176
                    DashedRing { anchors.fill: parent }
                    QoBrandMark { objectName: "ringMark"; anchors.centerIn: parent; height: 80; width: implicitWidth; color: Theme.textPrimary }
                }
                Item {
                    width: 176; height: 176
                    SweepRing { anchors.fill: parent; phase: 0.1 }
                }
                LiveMark { width: 208; height: 208; size: 118; phase: 0.69 }
            }
        }
        Column {
            width: 420
            spacing: 16
            Repeater {
                model: [
                    { tone: QoDialogTone.Normal, close: true },
                    { tone: QoDialogTone.Danger, close: true },
                    { tone: QoDialogTone.Ai, close: false },
                    { tone: QoDialogTone.Normal, close: false }
                ]
                QoDialog {
                    required property var modelData
                    required property int index
                    objectName: "dialog" + index
                    width: 400
                    tone: modelData.tone
                    dismissible: modelData.close
                    title: modelData.tone === QoDialogTone.Danger ? GalleryTexts.t("방 삭제", "Delete room", "ルームを削除")
                         : modelData.tone === QoDialogTone.Ai ? GalleryTexts.t("AI 설치", "Install the AI", "AIのインストール")
                         : GalleryTexts.t("새 프로젝트", "New project", "新しいプロジェクト")
                    actions: index === 3 ? [] : [GalleryTexts.t("취소", "Cancel", "キャンセル"),
                                               modelData.tone === QoDialogTone.Danger ? GalleryTexts.t("삭제", "Delete", "削除") : GalleryTexts.t("확인", "OK", "OK")]
                    Text {
                        objectName: "fontSummary"
                        width: parent.width
                        wrapMode: Text.Wrap
                        color: Theme.textSecondary; font.pixelSize: 13
                        text: GalleryTexts.t("이 기기의 채팅 글자 크기: ", "Chat text size on this device: ", "この端末のチャット文字サイズ: ")
                              + ChatFontPrefs.summary
                    }
                }
            }
            Row {
                objectName: "aiLiveChip"
                spacing: 6
                height: 22
                AiLivePulse { anchors.verticalCenter: parent.verticalCenter; size: 7 }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: AiLiveTexts.respondingLabel(AiLiveTexts.lang)
                    color: Theme.brandOrange; font.pixelSize: 11; font.weight: Font.DemiBold
                }
                AiStopX { anchors.verticalCenter: parent.verticalCenter }
            }
        }
    }
}
