import QtQuick
import Torvane.Kit
import Torvane.Chat
import Torvane.Gallery
import Torvane.Testing

// The kit gallery in every palette, in English and Japanese: what it shows follows the palette,
// and buttons of one row share a line.
ScreenTestCase {
    id: testCase
    name: "Gallery"

    Component {
        id: galleryComp
        KitGallery {}
    }

    function test_gallery_data() {
        const rows = []
        for (const palette of ["light", "dark", "midnight"])
            for (const lang of ["en", "ja"])
                rows.push({ tag: palette + "_" + lang, palette: palette, lang: lang })
        return rows
    }

    function test_gallery(data) {
        Theme.usePalette(data.palette)
        verify(Fixtures.useLanguage(data.lang))
        const win = createTemporaryObject(galleryComp, testCase)
        const page = win.contentItem
        waitForRendering(page)
        const image = shot(page, "gallery_" + data.tag)

        // the mark in the dashed ring stands out on every canvas
        const mark = findChild(page, "ringMark")
        verify(Fixtures.contrast(inkOf(image, page, mark, Theme.background), Theme.background) > 4.5)

        if (data.lang === "en") {
            const descriptions = {
                light: "White canvas — the same tone as the website.",
                dark: "Deep violet. Easier on the eyes late at night.",
                midnight: "Deep navy — dark, but blue instead of violet."
            }
            compare(findChild(page, "summaryLabel").caption, descriptions[data.palette])
        }

        // compact chips sit on the line of the buttons beside them
        for (const kind of [QoBtnKind.Primary, QoBtnKind.Secondary, QoBtnKind.Danger, QoBtnKind.Ai]) {
            const row = findChild(page, "buttons" + kind)
            const lines = []
            for (let i = 0; i < row.children.length; ++i) {
                const b = row.children[i]
                const c = findChild(b, "caption")
                lines.push({ middle: b.mapToItem(page, 0, b.height / 2).y,
                             baseline: c.mapToItem(page, 0, c.baselineOffset).y })
            }
            compare(lines.length, 4)
            for (const l of lines) {
                compare(l.middle, lines[0].middle)
                verify(Math.abs(l.baseline - lines[0].baseline) <= 1.5, l.baseline + " against " + lines[0].baseline)
            }
        }

        // the dialogs show the font step the file's setup chose, and follow a change
        const summary = findChild(findChild(page, "dialog0"), "fontSummary")
        verify(summary.text.indexOf("115%") >= 0, summary.text)
        ChatFontPrefs.setStep(2)
        verify(summary.text.indexOf("100%") >= 0, summary.text)
        ChatFontPrefs.setStep(3)
    }
}
