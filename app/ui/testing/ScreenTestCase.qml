import QtTest
import Torvane.Testing

// A TestCase that shows what it makes: objects created with it as parent are drawn and take
// clicks (a plain TestCase is invisible). shot(item, name) grabs the item, saves it as
// $TORVANE_SHOTS/<name>.png when TORVANE_SHOTS is set, and returns the grab for pixel checks;
// inkOf(image, root, item, ground) finds the colour an item paints in such a grab.
TestCase {
    id: testCase
    when: windowShown
    visible: true

    function shot(item, name) {
        const image = testCase.grabImage(item)
        const path = Fixtures.shotPath(name)
        if (path !== "")
            image.save(path)
        return image
    }

    // The pixel of `image` (a grab of `root`) inside `item` that stands out most from `ground`.
    function inkOf(image, root, item, ground) {
        const p = item.mapToItem(root, 0, 0)
        let best = ground, most = 1
        for (let y = Math.ceil(p.y); y < p.y + item.height; ++y)
            for (let x = Math.ceil(p.x); x < p.x + item.width; ++x) {
                const c = image.pixel(x, y)
                const k = Fixtures.contrast(c, ground)
                if (k > most) { most = k; best = c }
            }
        return best
    }
}
