import QtQuick
import QtTest
import Torvane.Kit
import Torvane.Testing

// Emoji of the app's texts (the room document note, attachments, the first guide, the tray's
// projects entry) drawn in each of the theme's font families come out in colour: a missing
// emoji font draws a hollow box in the text's own ink instead.
ScreenTestCase {
    id: testCase
    name: "Emoji"
    width: 120; height: 60

    Component {
        id: glyphComp
        Rectangle {
            property alias text: label.text
            property alias family: label.font.family
            width: 60; height: 40
            color: "white"
            Text { id: label; anchors.centerIn: parent; color: "black"; font.pixelSize: 24 }
        }
    }

    // The most saturated pixel's chroma (0 for black, white and greys; a hollow box has none).
    function chroma(image, w, h) {
        let most = 0
        for (let y = 0; y < h; ++y)
            for (let x = 0; x < w; ++x) {
                const c = image.pixel(x, y)
                most = Math.max(most, Math.max(c.r, c.g, c.b) - Math.min(c.r, c.g, c.b))
            }
        return most
    }

    function test_colour_data() {
        const rows = []
        const families = [["text", Theme.fontFamily], ["heading", Theme.headingFamily], ["mono", Theme.monoFamily]]
        const glyphs = [["book", "📘"], ["clip", "📎"], ["wave", "👋"], ["puzzle", "🧩"]]
        for (const f of families)
            for (const g of glyphs)
                rows.push({ tag: f[0] + "_" + g[0], family: f[1], text: g[1] })
        return rows
    }

    function test_colour(data) {
        const item = createTemporaryObject(glyphComp, testCase, { text: data.text, family: data.family })
        verify(item)
        waitForRendering(item)
        const image = shot(item, "emoji_" + data.tag)
        verify(chroma(image, item.width, item.height) > 0.1, data.text + " in " + data.family + " has no colour")
    }
}
