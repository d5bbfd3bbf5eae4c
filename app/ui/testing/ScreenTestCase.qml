import QtQuick
import QtTest
import Torvane.Testing

// A TestCase that shows what it makes: objects created with it as parent are drawn and take
// clicks (a plain TestCase is invisible). shot(item, name) grabs the item, saves it as
// $TORVANE_SHOTS/<name>.png when TORVANE_SHOTS is set, and returns the grab for pixel checks.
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
}
