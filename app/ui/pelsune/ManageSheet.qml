import QtQuick
import Torvane.Kit
import Torvane.Pelsune

// The room's manage sheet: its people (the holder removes members), the invite button, its bots
// with their presence, and by viewpoint the holder's add list, the guest room's own-device block
// or the note that the host device manages devices and the folder.
BottomSheet {
    id: root
    objectName: "manageSheet"
    required property PelsuneController c
    readonly property var s: c.sheet
    readonly property string viewpoint: s.viewpoint !== undefined ? s.viewpoint : ""
    readonly property var adds: s.adds !== undefined ? s.adds : []
    onDismissed: root.c.closeManage()

    SheetLabel { text: PelsuneTexts.t("peopleHeading") }
    Repeater {
        objectName: "peopleRows"
        model: root.s.people !== undefined ? root.s.people : []
        onItemAdded: (index, item) => item.c = root.c
        delegate: SheetRow {
            required property var modelData
            property PelsuneController c: null
            objectName: "person_" + modelData.email
            letter: modelData.letter
            title: modelData.title
            line: modelData.line
            icon: modelData.lock ? "lock" : modelData.remove ? "remove" : ""
            iconTip: modelData.remove ? PelsuneTexts.t("removeTip") : ""
            onIconTapped: if (c && modelData.remove) c.askRemoveMember(modelData.email)
        }
    }
    QoBtn {
        objectName: "inviteButton"
        visible: root.s.invite === true
        kind: QoBtnKind.Secondary
        iconName: "member"
        label: PelsuneTexts.t("invite")
        onClicked: root.c.invitePeople()
    }

    SheetLabel { text: PelsuneTexts.t("botsHeading") }
    SheetNote {
        objectName: "noBots"
        visible: root.s.bots !== undefined && root.s.bots.length === 0
        text: PelsuneTexts.t("noBots")
    }
    Repeater {
        objectName: "botRows"
        model: root.s.bots !== undefined ? root.s.bots : []
        onItemAdded: (index, item) => item.c = root.c
        delegate: SheetRow {
            required property var modelData
            required property int index
            property PelsuneController c: null
            objectName: "bot_" + modelData.vid
            letter: modelData.letter
            title: modelData.title
            line: modelData.line
            presence: modelData.presence
            viaRoom: modelData.viaRoom
            icon: modelData.icon
            onIconTapped: if (c) c.botTapped(index)
        }
    }

    // The holder's own devices to add.
    SheetLabel { visible: root.viewpoint === "holder"; text: PelsuneTexts.t("addMyDevice") }
    // The guest room: this device, then the other own devices through the room's host.
    SheetLabel { visible: root.viewpoint === "guest"; text: PelsuneTexts.t("guestHeading") }
    QoBtn {
        objectName: "guestToggle"
        visible: root.viewpoint === "guest"
        kind: QoBtnKind.Secondary
        iconName: root.s.attached === true ? "link_off" : "ai_bot"
        label: root.s.attached === true ? PelsuneTexts.t("detachThis") : PelsuneTexts.t("attachThis")
        onClicked: root.c.guestToggle()
    }
    SheetNote { visible: root.viewpoint === "guest"; text: PelsuneTexts.t("guestNote") }
    SheetNote { visible: root.viewpoint === "guest"; text: PelsuneTexts.t("guestFolderNote") }
    SheetLabel { visible: root.viewpoint === "guest"; text: PelsuneTexts.t("addMyDevice") }
    Repeater {
        objectName: "addRows"
        model: root.adds
        onItemAdded: (index, item) => item.c = root.c
        delegate: SheetRow {
            required property var modelData
            property PelsuneController c: null
            objectName: "add_" + modelData.vid
            letter: modelData.letter
            title: modelData.title
            line: modelData.line
            presence: modelData.presence
            icon: "add"
            onIconTapped: if (c) c.addDevice(modelData.vid)
        }
    }
    SheetNote {
        visible: root.viewpoint === "holder" || (root.viewpoint === "guest" && root.adds.length > 0)
        text: PelsuneTexts.t("autoRespond")
    }
    SheetNote {
        visible: root.viewpoint === "guest" && root.adds.length > 0
        text: PelsuneTexts.t("guestOtherNote")
    }
    SheetNote {
        objectName: "guestNoOther"
        visible: root.viewpoint === "guest" && root.adds.length === 0
        text: PelsuneTexts.t("guestNoOther")
    }
    SheetNote {
        objectName: "memberNote"
        visible: root.viewpoint === "member"
        text: PelsuneTexts.t("memberNote")
    }
}
