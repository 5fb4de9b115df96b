import QtQuick 2.0
import QtTest 1.2
import Velmora 1.0

TestCase {
    name: "VorqState"

    VorqState {
        id: watch
        rootPath: "qt.watch"
        property string status
        property int updates: 0
        onStatusChanged: updates++
    }
    VorqState { id: node; rootPath: "qt.node" }
    VorqState { id: top; rootPath: "" }

    function until(done) { tryVerify(done, 60000) }

    function test_a_watched_property_follows_a_worker() {
        var before = watch.updates
        driver.setMany("qt.watch.status", 100)
        tryCompare(watch, "status", "v99")
        compare(watch.updates, before + 1)
        compare(watch.state("status"), "v99")
        compare(watch.state("missing"), "")
    }

    function test_handlers_answer_cpp_invocations() {
        verify(node.handlerAdd("plus", function(a) { return a.x + 1 }))
        driver.invoke("qt.node.plus", '{"x": 41}')
        tryCompare(driver, "answer", "42")

        var seen = null
        verify(node.handlerAdd("later", function(a, fut) { seen = fut; Qt.callLater(function() { fut.set({"got": a.x}) }) }))
        driver.invoke("qt.node.later", '{"x": 7}')
        tryCompare(driver, "answer", '{"got":7}')
        verify(typeof seen.set_exception === "function")

        verify(node.handlerAdd("throws", function(a) { throw new Error("bad") }))
        driver.invoke("qt.node.throws", "{}")
        tryCompare(driver, "answer", "error:Error: bad")

        verify(node.handlerAdd("refuses", function(a, fut) { fut.set_exception("not now") }))
        driver.invoke("qt.node.refuses", "{}")
        tryCompare(driver, "answer", "error:not now")

        verify(!node.handlerAdd("three", function(a, b, c) {}))
        verify(!node.handlerAdd("none", function() {}))
    }

    function test_integers_reach_javascript_exactly_up_to_2_53() {
        var got = []
        node.notifyAdd("n", function(path, value) { got.push(value) })
        driver.set("qt.node.n", "4294967297")
        until(function() { return got.length === 1 })
        compare(got[0], 4294967297)
        driver.set("qt.node.n", "9007199254740992")
        until(function() { return got.length === 2 })
        compare(got[1], 9007199254740992)
        compare(node.state("n"), 9007199254740992)
    }

    function test_change_callbacks_with_and_without_values() {
        driver.set("qt.node.tree", '{"a": "x"}')
        var calls = []
        node.notifyAdd("tree", function(path, value) { calls.push([path, value]) })
        // The first report is the current value.
        until(function() { return calls.length === 1 })
        compare(calls[0][0], "")
        compare(calls[0][1].a, "x")
        driver.set("qt.node.tree.b", '"y"')
        until(function() { return calls.length >= 2 })
        compare(calls[calls.length - 1][0], ".b")
        compare(calls[calls.length - 1][1], "y")

        var bare = []
        node.notifyAdd("tree", function(path, value) { bare.push(value) }, VorqState.None)
        driver.set("qt.node.tree.c", '"z"')
        until(function() { return bare.length >= 1 })
        compare(bare[0], undefined)
    }

    function test_named_callbacks() {
        verify(!node.callbackAdd("qt_cb", function(x) {}))
        var calls = 0
        verify(node.callbackAdd("qt_cb", function() { calls++ }))
        driver.fire("qt_cb")
        until(function() { return calls === 1 })
        node.callCallback("qt_cb")
        until(function() { return calls === 2 })
    }

    function test_calls_of_handlers_with_results() {
        var result = null
        node.callHandler("nothing", null, function(r) { result = r })
        // Never inside the call that started it.
        compare(result, null)
        until(function() { return result !== null })
        compare(result.source, "no handler")
        compare(result.exception, '[output=html]Error: <_arg _T="description">no handler</_arg>')

        verify(node.handlerAdd("echo", function(a) { return a }))
        var echoed = null
        node.callHandler("echo", {"a": [1, "x"], "t": true}, function(r) { echoed = r }, function(e) { echoed = e })
        until(function() { return echoed !== null })
        compare(echoed.a[1], "x")
        compare(echoed.a[0], 1)
        compare(echoed.t, "true")

        verify(node.handlerAdd("fails", function(a) { throw new Error("no way") }))
        var failed = null
        node.callHandler("fails", {"x": 1}, function(r) { failed = "wrong" }, function(e) { failed = e })
        until(function() { return failed !== null })
        compare(failed.source, "Error: no way")
    }

    function test_settings_with_their_origin() {
        // A boolean setting reads as 1.
        compare(top.settingsGet("customization.disable_signup"), 1)
        var both = top.settingsGet("customization.disable_signup", VorqState.DefaultValue, true)
        compare(both[0], 1)
        compare(both[1], VorqState.ConfigurationIni)
    }

    function test_server_calls_through_the_relay() {
        verify(driver.startRelay())
        var result = null, error = null
        node.callServer("utils/echo/1", {"n": 1}, function(r) { result = r }, function(e) { error = e })
        until(function() { return result !== null || error !== null })
        compare(error, null)
        compare(result.data.n, 1)

        // The customization refuses sign-up calls: nothing is sent.
        var refused = null
        node.callServer("utils/signup/1", {}, function(r) { refused = r }, function(e) { refused = e })
        until(function() { return refused !== null })
        compare(refused.source, ":Error in 'check'")
        compare(driver.relayMethods(), "utils/echo/1")

        driver.stopRelay()
        var down = null
        node.callServer("utils/echo/1", {}, function(r) { down = r }, function(e) { down = e })
        until(function() { return down !== null })
        compare(down.source, "cannot connect")
        compare(down.exception,
                "[output=html]Could not connect to server. Please check your internet connection and try again.")
    }

    function test_session_trial_without_an_id() {
        var result = null
        node.trySession("", function(r) { result = r })
        compare(result, null)
        until(function() { return result !== null })
        compare(result.source, ":Error in 'trySession'")
    }

    function test_a_destroyed_items_pending_call_runs_no_javascript() {
        var item = Qt.createQmlObject('import QtQuick 2.0; import Velmora 1.0; VorqState { rootPath: "qt.gone"; property int ran: 0;'
                                      + ' Component.onCompleted: handlerAdd("h", function(a) { ran++; return 1 }) }',
                                      node)
        driver.invoke("qt.gone.h", "{}")
        // The call is queued; the item's destruction step runs first.
        item.on_destruction()
        tryCompare(driver, "answer", "error:unhandled")
        compare(item.ran, 0)
        item.destroy()
    }
}
